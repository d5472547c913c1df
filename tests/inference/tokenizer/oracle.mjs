// Reference answers for the tokenizer tests: reads a JSON request file, prints a JSON answer.
// argv: <node_modules folder> <request file>
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { join } from "node:path";

const [modules, requestPath] = process.argv.slice(2);
const load = (pkg, file) => import(pathToFileURL(join(modules, pkg, file)).href);
const request = JSON.parse(readFileSync(requestPath, "utf8"));
const answer = {};

if (request.render) {
    const { Template } = await load("@huggingface/jinja", "dist/index.js");
    answer.outputs = request.render.map(({ template, context }) => {
        try {
            return { output: new Template(template).render(context) };
        } catch (e) {
            return { error: String(e.message) };
        }
    });
}
if (request.encode) {
    const { Tokenizer } = await load("@huggingface/tokenizers", "dist/tokenizers.mjs");
    const { folder, texts, addSpecialTokens } = request.encode;
    const json = JSON.parse(readFileSync(join(folder, "tokenizer.json"), "utf8"));
    const config = JSON.parse(readFileSync(join(folder, "tokenizer_config.json"), "utf8"));
    const tokenizer = new Tokenizer(json, config);
    answer.ids = texts.map((t) => Array.from(tokenizer.encode(t, { add_special_tokens: addSpecialTokens }).ids));
    answer.decoded = answer.ids.map((ids) => (ids.length ? tokenizer.decode(ids, { skip_special_tokens: false }) : ""));
}
process.stdout.write(JSON.stringify(answer));
