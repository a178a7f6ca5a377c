// Copies the analyser's IPADIC files into public/dict so that the build serves them under /dict.
import { copyFileSync, mkdirSync, readdirSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const DICT_FILES = [
  "base.dat.gz",
  "cc.dat.gz",
  "check.dat.gz",
  "tid.dat.gz",
  "tid_map.dat.gz",
  "tid_pos.dat.gz",
  "unk.dat.gz",
  "unk_char.dat.gz",
  "unk_compat.dat.gz",
  "unk_invoke.dat.gz",
  "unk_map.dat.gz",
  "unk_pos.dat.gz",
];

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const from = join(web, "node_modules", "kuromoji", "dict");
const to = join(web, "public", "dict");

mkdirSync(to, { recursive: true });
for (const name of DICT_FILES) {
  const src = join(from, name);
  const dst = join(to, name);
  let fresh = false;
  try {
    const a = statSync(src);
    const b = statSync(dst);
    fresh = a.size === b.size && b.mtimeMs >= a.mtimeMs;
  } catch {
    fresh = false;
  }
  if (!fresh) copyFileSync(src, dst);
}
// Anything else in the folder would be embedded in the program as well.
for (const name of readdirSync(to)) {
  if (!DICT_FILES.includes(name)) throw new Error(`unexpected file in public/dict: ${name}`);
}
