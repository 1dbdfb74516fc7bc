// npm run prebuilds [-- linux-x64 linux-arm64]: builds the modules the package ships prebuilt,
// prebuilds/<platform>-<arch>/quiver-node.napi.glibc.node, in the layout node-gyp-build loads
// (Node-API is ABI-stable: one module per platform and architecture serves every Node version).
// The other architecture is cross-compiled with Debian's cross compiler; scripts/
// prebuild-toolchain.sh installs it. Each module is checked before it is kept: its exports,
// that it needs no C++ library from the host, and the glibc it needs.
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, renameSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

class PrebuildFailure extends Error {}

function fail(message) {
  throw new PrebuildFailure(message);
}

// The newest glibc a prebuilt module may need (RHEL 8, Debian 10 and later). The portable build
// calls the older versions of the few functions whose newer ones would raise it
// (portable/glibc_floor.cpp); systems with an older glibc build from source at install time.
const glibcFloor = '2.28';

const targets = {
  'linux-x64': { triple: 'x86_64-linux-gnu' },
  'linux-arm64': { triple: 'aarch64-linux-gnu' },
};
const hostTarget = `${process.platform}-${process.arch}`;
const exportedEntryPoints = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];
const allowedLibraries = /^(libc\.so\.6|libm\.so\.6|libgcc_s\.so\.1|ld-linux[-\w]*\.so\.\d)$/;

function prebuiltPath(target) {
  return path.join(root, 'prebuilds', target, 'quiver-node.napi.glibc.node');
}

function compareVersions(a, b) {
  const [x, y] = [a, b].map((version) => version.split('.').map(Number));
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) - (y[i] || 0);
  }
  return 0;
}

function objdump(target) {
  return target === hostTarget ? 'objdump' : `${targets[target].triple}-objdump`;
}

// What the dynamic linker sees of a module: the symbols it defines, the libraries it needs
// and the symbol versions it needs from each.
function inspect(file, target) {
  const tool = objdump(target);
  const symbols = execFileSync(tool, ['-T', file], { encoding: 'utf8' });
  const headers = execFileSync(tool, ['-p', file], { encoding: 'utf8' });
  // A line is "address flags section size version name"; the first flag is l for a local
  // symbol (the sections' own), g for a global one, and the second w for a weak one.
  const defined = [...symbols.matchAll(/^[0-9a-f]+ (.)(.).{5} (\S+).* (\S+)$/gm)]
    .filter(([, scope, weak, section]) => scope !== 'l' && (scope !== ' ' || weak === 'w') && section !== '*UND*')
    .map((match) => match[4])
    .sort();
  const needed = [...headers.matchAll(/^\s*NEEDED\s+(\S+)/gm)].map((match) => match[1]);
  const versions = [...headers.matchAll(/^\s+0x[0-9a-f]+ 0x[0-9a-f]+ \d+ (\S+)$/gm)].map((match) => match[1]);
  return { defined, needed, versions };
}

function check(file, target) {
  const { defined, needed, versions } = inspect(file, target);
  if (defined.join() !== exportedEntryPoints.join()) {
    fail(`${file} exports ${defined.join(', ')}; it must export only ${exportedEntryPoints.join(', ')}.`);
  }
  const foreign = needed.filter((library) => !allowedLibraries.test(library));
  if (foreign.length > 0) fail(`${file} needs ${foreign.join(', ')}, which the module must not need.`);
  const nonGlibc = versions.filter((version) => !/^(GLIBC|GCC)_/.test(version));
  if (nonGlibc.length > 0) fail(`${file} needs the symbol versions ${nonGlibc.join(', ')}.`);
  const glibc = versions.filter((version) => version.startsWith('GLIBC_'))
    .map((version) => version.slice('GLIBC_'.length))
    .sort(compareVersions)
    .pop();
  if (compareVersions(glibc, glibcFloor) > 0) {
    fail(`${file} needs glibc ${glibc}, newer than the floor of the prebuilt modules, ${glibcFloor}.`);
  }
  return glibc;
}

function prebuild(target) {
  if (!targets[target]) fail(`no prebuilt module is made for ${target}; the targets are ${Object.keys(targets).join(', ')}.`);
  const buildDir = path.join(root, 'build-prebuilt', target);
  const crossCompiled = target !== hostTarget;
  if (crossCompiled && hostTarget !== 'linux-x64') fail(`${target} is cross-compiled only on linux-x64.`);
  // Compiler flags of the environment are not the shipped module's.
  const env = { ...process.env };
  for (const name of ['CFLAGS', 'CXXFLAGS', 'CPPFLAGS', 'LDFLAGS']) delete env[name];
  if (crossCompiled) {
    try {
      execFileSync(`${targets[target].triple}-g++`, ['--version'], { stdio: 'ignore' });
    } catch {
      fail(`cross-compiling for ${target} needs ${targets[target].triple}-g++; ` +
        'scripts/prebuild-toolchain.sh installs it (Debian, as root).');
    }
  }
  // The source build's script configures and builds it, with the portable build's definitions.
  const result = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.mjs'), '--build-dir', buildDir, '--',
    '-DQUIVER_PORTABLE_MODULE=ON',
    ...(crossCompiled ? [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', `${targets[target].triple}.cmake`)}`] : []),
  ], { stdio: 'inherit', env });
  if (result.status !== 0) fail(`building the ${target} module failed (see above).`);
  const built = path.join(buildDir, 'Release', 'quiver-node.node');
  const glibc = check(built, target);
  const shipped = prebuiltPath(target);
  mkdirSync(path.dirname(shipped), { recursive: true });
  // Renamed into place, so that a process that has the earlier module loaded keeps its file.
  copyFileSync(built, `${shipped}.tmp`);
  renameSync(`${shipped}.tmp`, shipped);
  const kib = Math.round(statSync(shipped).size / 1024);
  process.stdout.write(`${path.relative(root, shipped)}: ${kib} KiB, needs glibc ${glibc}\n`);
}

try {
  const requested = process.argv.slice(2);
  for (const target of requested.length > 0 ? requested : Object.keys(targets)) prebuild(target);
} catch (error) {
  if (!(error instanceof PrebuildFailure)) throw error;
  process.stderr.write(`quiver-node: ${error.message}\n`);
  process.exit(1);
}
