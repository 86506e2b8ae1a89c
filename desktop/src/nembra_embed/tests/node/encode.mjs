// Token ids from the JavaScript tokenizer library, for the conformance test of our tokenizer.
//
//   node encode.mjs <tokenizer.json> < {"texts": [...], "tokens": [...]}
//
// prints {"plain": [ids per text], "special": [ids per text, special tokens added],
//         "ids": [token_to_id per token, null when unknown]}
import { readFileSync } from "node:fs";
import { Tokenizer } from "@huggingface/tokenizers";

const [file] = process.argv.slice(2);
if (!file) {
  console.error("usage: node encode.mjs <tokenizer.json> < request.json");
  process.exit(2);
}
const tokenizer = new Tokenizer(JSON.parse(readFileSync(file, "utf8")), {});
const request = JSON.parse(readFileSync(0, "utf8"));
const encode = (text, add_special_tokens) => tokenizer.encode(text, { add_special_tokens }).ids;
process.stdout.write(
  JSON.stringify({
    plain: request.texts.map((t) => encode(t, false)),
    special: request.texts.map((t) => encode(t, true)),
    ids: (request.tokens ?? []).map((t) => tokenizer.token_to_id(t) ?? null),
  }),
);
