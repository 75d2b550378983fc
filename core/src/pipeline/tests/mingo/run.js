// Runs one aggregation pipeline on small in-memory collections and prints the resulting documents.
// Input (a JSON file named on the command line, or standard input):
//   {"collections": {name: [document, ...]}, "root": name, "pipeline": [stage, ...]}
// Output: one line of JSON, the array of result documents, or {"error": text} with exit code 2.
// With "collectionsAfter": true in the input the line is {"docs": [...], "collections": {...}}: the
// collections as the run left them, so a caller sees whether the pipeline wrote to any of them.
// Write mode: {"collections", "root", "write": W or [W, ...]} applies each write to the root collection
// in turn and prints that collection afterwards. W is {"filter", "update", "upsert", "multi"}: "update"
// holds operators or is a whole replacement document (see write.js).
// JSON text has no NaN or infinity: both ways, {"$numberDouble": "Infinity" | "-Infinity" | "NaN"}
// stands for one, as in the document store's extended JSON.
"use strict";
const fs = require("fs");
const { Aggregator } = require("mingo");
const { applyWrites } = require("./write.js");

const NON_FINITE = new Set(["Infinity", "-Infinity", "NaN"]);

function revived(key, value) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return value;
  const keys = Object.keys(value);
  if (keys.length !== 1 || keys[0] !== "$numberDouble" || !NON_FINITE.has(value.$numberDouble)) return value;
  return Number(value.$numberDouble);
}

function written(key, value) {
  return typeof value === "number" && !Number.isFinite(value) ? { $numberDouble: String(value) } : value;
}

function main() {
  const text = fs.readFileSync(process.argv[2] || 0, "utf8");
  const input = JSON.parse(text, revived);
  const collections = input.collections || {};
  const resolver = (name) => {
    if (!Object.prototype.hasOwnProperty.call(collections, name)) {
      throw new Error(`unknown collection: ${name}`);
    }
    return collections[name];
  };
  const docs = resolver(input.root);
  if (input.write !== undefined) {
    applyWrites(docs, input.write);
    process.stdout.write(JSON.stringify(docs, written) + "\n");
    return;
  }
  const out = new Aggregator(input.pipeline, { collectionResolver: resolver }).run(docs);
  const result = input.collectionsAfter ? { docs: out, collections } : out;
  process.stdout.write(JSON.stringify(result, written) + "\n");
}

try {
  main();
} catch (e) {
  process.stdout.write(JSON.stringify({ error: String(e && e.message ? e.message : e) }) + "\n");
  process.exit(2);
}
