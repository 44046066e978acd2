// Loads the Warble TextMate grammar into vscode-textmate with the Oniguruma
// engine, as editors do, and tokenizes every library script: no token may
// be marked invalid, and variables, numbers, comments and calls of every
// built-in named in docs/warble.md must get their scopes. A script with
// faults must get the invalid marks. Exits 1 on the first fault it reports.
// Usage: node textmate_tokenize.js MODULES_DIR SOURCE_DIR
const fs = require('fs');
const path = require('path');
const modules = path.resolve(process.argv[2]);
const src = path.resolve(process.argv[3]);
const vsctm = require(path.join(modules, 'vscode-textmate'));
const oniguruma = require(path.join(modules, 'vscode-oniguruma'));

const grammarPath = path.join(src, 'editors/textmate/warble.tmLanguage.json');
let faults = 0;
function fault(text) {
  console.log('FAIL: ' + text);
  faults++;
}

function tokenize(grammar, text) {
  const out = [];
  let stack = vsctm.INITIAL;
  text.split('\n').forEach((line, number) => {
    const r = grammar.tokenizeLine(line, stack);
    for (const t of r.tokens) out.push({line: number + 1, text: line.substring(t.startIndex, t.endIndex), scopes: t.scopes});
    stack = r.ruleStack;
  });
  return out;
}

const has = (t, scope) => t.scopes.some((s) => s.startsWith(scope));

async function main() {
  const wasm = fs.readFileSync(path.join(modules, 'vscode-oniguruma/release/onig.wasm')).buffer;
  await oniguruma.loadWASM(wasm);
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
      createOnigString: (s) => new oniguruma.OnigString(s),
    }),
    loadGrammar: async (scope) =>
      scope === 'source.warble' ? vsctm.parseRawGrammar(fs.readFileSync(grammarPath, 'utf8'), grammarPath) : null,
  });
  const grammar = await registry.loadGrammar('source.warble');
  if (!grammar) return fault('the grammar did not load');

  let scripts = 0;
  for (const folder of ['Moves', 'Color', 'WaveForm', 'Particle']) {
    const dir = path.join(src, 'library', folder);
    for (const name of fs.readdirSync(dir).sort()) {
      if (!/\.s[mcwp]s$/.test(name)) continue;
      scripts++;
      const file = path.join(folder, name);
      for (const t of tokenize(grammar, fs.readFileSync(path.join(dir, name), 'utf8'))) {
        const where = `${file}:${t.line}: '${t.text}' [${t.scopes.join(' ')}]`;
        if (t.scopes.some((s) => s.startsWith('invalid'))) fault(where + ' is marked invalid');
        if (has(t, 'comment.line')) continue;
        if (/^\$[A-Za-z_]\w*$/.test(t.text) && !has(t, 'variable.other.warble')) fault(where + ' is no variable');
        if (/^-?\.?[0-9]/.test(t.text) && !has(t, 'constant.numeric.warble')) fault(where + ' is no number');
      }
    }
  }
  if (scripts === 0) fault('no library scripts found');

  // Every built-in the manual lists, as the name of a call.
  const manual = fs.readFileSync(path.join(src, 'docs/warble.md'), 'utf8');
  const table = manual.substring(manual.indexOf('| Function | Use | Result |'));
  let names = 0;
  for (const row of table.split('\n\n')[0].split('\n').slice(2)) {
    const cell = row.split(/(?<!\\)\|/)[1];
    for (const m of cell.matchAll(/`([^`]+)`/g)) {
      const name = m[1].replace(/\\\|/g, '|');
      names++;
      const t = tokenize(grammar, `(${name} 1 2)`).find((x) => x.text === name);
      if (!t || !(has(t, 'support.function') || has(t, 'keyword'))) fault(`built-in ${name} is not highlighted as one`);
    }
  }
  if (names < 59) fault(`only ${names} built-ins found in docs/warble.md`);

  // Faults the grammar must show: a name the language lacks, a bad variable.
  const bad = tokenize(grammar, '(declare color (foo 1) (set $1x 2)) // done');
  const mark = (text, scope) => {
    const t = bad.find((x) => x.text === text);
    if (!t || !has(t, scope)) fault(`'${text}' should be ${scope}: ${t ? t.scopes.join(' ') : 'no token'}`);
  };
  mark('foo', 'invalid.illegal.unknown-function');
  mark('$1x', 'invalid.illegal.variable');
  mark('declare', 'keyword.control.declare');
  mark('color', 'entity.name.function.block');
  mark('// done', 'comment.line');
  if (faults === 0) console.log(`tokenized ${scripts} library scripts and ${names} built-in names`);
  process.exitCode = faults ? 1 : 0;
}

main().catch((e) => {
  console.log('FAIL: ' + e);
  process.exitCode = 1;
});
