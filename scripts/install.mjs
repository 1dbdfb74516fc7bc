// npm's install step: the prebuilt module shipped for this platform when it loads here, which
// needs no compiler; otherwise the source build of build.mjs. QUIVER_BUILD_FROM_SOURCE=1, or
// npm's build-from-source setting (`npm install --build-from-source`), forces the source build.
import { spawnSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function sourceBuildForced() {
  const own = process.env.QUIVER_BUILD_FROM_SOURCE;
  if (own && own !== '0' && own !== 'false') return true;
  // npm passes `--build-from-source` as "true", `--build-from-source=a,b` as the package names.
  const npmSetting = process.env.npm_config_build_from_source || '';
  return npmSetting === 'true' || npmSetting.split(',').map((name) => name.trim()).includes('quiver-node');
}

// Loads the prebuilt module in a child process, so that a module that cannot load here (another
// C library, one too old) costs nothing but the source build. Returns the file that loaded, or
// the reason none did.
function probePrebuilt() {
  const script = `
    let answer;
    try {
      const file = require('node-gyp-build').resolve(${JSON.stringify(root)});
      require(file);
      answer = { file };
    } catch (error) {
      answer = { reason: String(error.message).split('\\n')[0] };
    }
    process.stdout.write(JSON.stringify(answer));`;
  const result = spawnSync(process.execPath, ['-e', script], {
    cwd: root,
    encoding: 'utf8',
    // Only the prebuilt modules: a build/Release left by an earlier source build is no answer.
    env: { ...process.env, PREBUILDS_ONLY: '1' },
  });
  try {
    return JSON.parse(result.stdout);
  } catch {
    return { reason: `loading it ended the process (${result.signal || `exit status ${result.status}`})` };
  }
}

function sourceBuild() {
  const result = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.mjs')], { stdio: 'inherit' });
  process.exit(result.status ?? 1);
}

if (sourceBuildForced()) sourceBuild();
const probe = probePrebuilt();
if (!probe.file) {
  process.stdout.write(`quiver-node: no prebuilt module loads on ${process.platform}-${process.arch} ` +
    `(${probe.reason}); building from source.\n`);
  sourceBuild();
}
// The loader prefers build/Release, so an installed package that takes the prebuilt module
// drops an earlier source build; a checkout keeps its own build.
if (root.split(path.sep).includes('node_modules')) rmSync(path.join(root, 'build'), { recursive: true, force: true });
process.stdout.write(`quiver-node: using the prebuilt module ${path.relative(root, probe.file)}\n`);
