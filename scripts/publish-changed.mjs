// Makes `target` hold exactly the files of `source`, writing only files whose bytes differ and
// removing the ones that are gone, so unchanged files keep their timestamps.
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, rmdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';

const [source, target] = process.argv.slice(2);
if (!source || !target) {
  console.error('usage: node scripts/publish-changed.mjs <source> <target>');
  process.exit(2);
}

function files(root) {
  if (!existsSync(root)) return [];
  const found = [];
  const walk = (directory) => {
    for (const entry of readdirSync(directory, { withFileTypes: true })) {
      const path = join(directory, entry.name);
      if (entry.isDirectory()) walk(path);
      else found.push(relative(root, path));
    }
  };
  walk(root);
  return found;
}

const wanted = new Set(files(source));
let written = 0;
for (const name of wanted) {
  const bytes = readFileSync(join(source, name));
  const destination = join(target, name);
  if (existsSync(destination) && statSync(destination).isFile() && readFileSync(destination).equals(bytes)) continue;
  mkdirSync(dirname(destination), { recursive: true });
  const temporary = `${destination}.publish-tmp`;
  writeFileSync(temporary, bytes);
  renameSync(temporary, destination);
  written += 1;
}
let removed = 0;
for (const name of files(target)) {
  if (wanted.has(name)) continue;
  rmSync(join(target, name));
  removed += 1;
}
// Empty directories left by removed files go too, deepest first.
const directories = [];
const collect = (directory) => {
  for (const entry of readdirSync(directory, { withFileTypes: true })) {
    if (!entry.isDirectory()) continue;
    const path = join(directory, entry.name);
    collect(path);
    directories.push(path);
  }
};
if (existsSync(target)) collect(target);
for (const directory of directories) if (readdirSync(directory).length === 0) rmdirSync(directory);
console.log(`web UI ${target}: ${written} written, ${removed} removed, ${wanted.size - written} unchanged`);
