'use strict';

// The hand-written declarations in index.d.ts: a usage file compiles with tsc --noEmit, and
// the declared class has exactly the members of the real one.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const ts = require('typescript');
const { quiver } = require('./support');

const root = path.resolve(__dirname, '..', '..');

// The CommonJS usage file (with Node's types) and the ES module one (without them, through the
// package's exports map) both compile.
for (const [name, config] of [['usage.ts', 'tsconfig.json'], ['usage.mts', 'tsconfig.esm.json']]) {
  test(`the usage file ${name} type-checks against the declarations`, () => {
    const tsc = require.resolve('typescript/bin/tsc');
    const project = path.join(__dirname, 'types', config);
    try {
      execFileSync(process.execPath, [tsc, '--noEmit', '-p', project], { cwd: root, encoding: 'utf8' });
    } catch (error) {
      assert.fail(`tsc reported errors:\n${error.stdout}${error.stderr}`);
    }
  });
}

function declaredMembers() {
  const file = path.join(root, 'index.d.ts');
  const source = ts.createSourceFile(file, ts.sys.readFile(file), ts.ScriptTarget.ES2020, true);
  const members = { instance: new Set(), static: new Set(), symbols: new Set(), exports: [] };
  for (const statement of source.statements) {
    const name = statement.name && statement.name.text;
    if (ts.isVariableStatement(statement)) {
      members.exports.push(...statement.declarationList.declarations.map((d) => d.name.text));
    } else if (ts.isClassDeclaration(statement)) {
      members.exports.push(name);
      for (const member of statement.members) {
        if (!member.name) continue;
        if (ts.isComputedPropertyName(member.name)) {
          members.symbols.add(member.name.expression.getText(source));
          continue;
        }
        const isStatic = (ts.getCombinedModifierFlags(member) & ts.ModifierFlags.Static) !== 0;
        members[isStatic ? 'static' : 'instance'].add(member.name.text);
      }
    }
  }
  return members;
}

test('index.d.ts declares exactly the runtime exports and members of Index', () => {
  const declared = declaredMembers();
  assert.deepEqual(declared.exports.sort(), Object.keys(quiver).sort());
  const runtimeInstance = Object.getOwnPropertyNames(quiver.Index.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual([...declared.instance].sort(), runtimeInstance.sort());
  // Members keyed by well-known symbols (Symbol.dispose where the runtime has it); the
  // util.inspect hook is keyed by a registered symbol and left undeclared.
  const inspectHook = Symbol.for('nodejs.util.inspect.custom');
  const runtimeSymbols = Object.getOwnPropertySymbols(quiver.Index.prototype).filter((s) => s !== inspectHook);
  const declaredSymbols = [...declared.symbols]
    .map((name) => (name.startsWith('Symbol.') ? Symbol[name.slice('Symbol.'.length)] : name))
    .filter((symbol) => symbol !== undefined);
  assert.deepEqual(new Set(declaredSymbols), new Set(runtimeSymbols));
  const runtimeStatic = Object.getOwnPropertyNames(quiver.Index)
    .filter((n) => !['length', 'name', 'prototype', 'arguments', 'caller'].includes(n));
  assert.deepEqual([...declared.static].sort(), runtimeStatic.sort());
});
