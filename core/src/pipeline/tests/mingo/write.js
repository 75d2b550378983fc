// The document store's writes on an in-memory collection, for run.js's write mode: mingo's updater
// applies the operators, mingo's Query selects the documents, and what the updater leaves to the
// store's server (an upsert that inserts, the refusals) is written out here as the store does it.
"use strict";
const { Query } = require("mingo");
const { update } = require("mingo/updater");

const isPlainObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const isOperator = (key) => key.startsWith("$");
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// An operator update ({"$set": ...}) or a whole replacement document; the store refuses a mix, and an
// operator whose value is not an object of fields.
function readUpdate(upd) {
  if (!isPlainObject(upd)) throw new Error("update must be an object");
  const keys = Object.keys(upd);
  const ops = keys.filter(isOperator);
  if (ops.length === 0) return { replacement: upd };
  if (ops.length !== keys.length) throw new Error("update mixes operators and fields");
  const seen = new Map();
  for (const op of ops) {
    if (!isPlainObject(upd[op])) throw new Error(`${op} needs an object of fields`);
    for (const field of Object.keys(upd[op])) {
      if (seen.has(field)) throw new Error(`updating the path '${field}' would create a conflict (${seen.get(field)}, ${op})`);
      seen.set(field, op);
    }
  }
  return { operators: upd };
}

// The fields an upsert's filter pins by equality, as the store seeds a new document with them: plain
// values and "$eq" at the top level, in every "$and" element and in a one-element "$or".
function equalities(filter, out = {}) {
  if (!isPlainObject(filter)) return out;
  for (const [key, value] of Object.entries(filter)) {
    if (key === "$and" && Array.isArray(value)) {
      for (const part of value) equalities(part, out);
    } else if (key === "$or" && Array.isArray(value) && value.length === 1) {
      equalities(value[0], out);
    } else if (!isOperator(key)) {
      if (!isPlainObject(value) || !Object.keys(value).some(isOperator)) out[key] = value;
      else if (Object.prototype.hasOwnProperty.call(value, "$eq")) out[key] = value.$eq;
    }
  }
  return out;
}

function without(obj, key) {
  const out = { ...obj };
  delete out[key];
  return out;
}

// Applies the update to a stored document in place; its "_id" never changes (mingo refuses that).
function applyTo(doc, parsed) {
  if (parsed.replacement) {
    if (parsed.replacement._id !== undefined && !same(parsed.replacement._id, doc._id)) {
      throw new Error("the replacement would modify the immutable field '_id'");
    }
    const id = doc._id;
    for (const key of Object.keys(doc)) delete doc[key];
    Object.assign(doc, { _id: id }, without(parsed.replacement, "_id"));
    return;
  }
  const { ops, id } = idApart(without(parsed.operators, "$setOnInsert"));
  if (id !== undefined && !same(id, doc._id)) throw new Error("the update would modify the immutable field '_id'");
  applyOperators(doc, ops);
}

// The operators without "_id", and the "_id" they give: the store lets "$set" name the document's own.
function idApart(operators) {
  const ops = {};
  let id;
  for (const [op, fields] of Object.entries(operators)) {
    if (Object.prototype.hasOwnProperty.call(fields, "_id")) {
      if (op !== "$set" && op !== "$setOnInsert") throw new Error(`${op} may not change '_id'`);
      id = fields._id;
    }
    ops[op] = without(fields, "_id");
  }
  return { ops, id };
}

function applyOperators(doc, ops) {
  if (Object.keys(ops).length > 0) update(doc, ops);
}

// The document an upsert inserts: the filter's equalities, then the replacement, or "$setOnInsert"
// and the other operators. An "_id" the operators give is taken as the new document's when the filter
// pins none or pins that same one.
function inserted(filter, parsed) {
  const doc = equalities(filter);
  const pinned = doc._id;
  let given;
  if (parsed.replacement) {
    given = parsed.replacement._id;
    Object.assign(doc, without(parsed.replacement, "_id"));
  } else {
    const { ops, id } = idApart(parsed.operators);
    given = id;
    if (ops.$setOnInsert) applyOperators(doc, { $set: ops.$setOnInsert });
    applyOperators(doc, without(ops, "$setOnInsert"));
  }
  if (given !== undefined) {
    if (pinned !== undefined && !same(given, pinned)) {
      throw new Error("the upsert would modify the immutable field '_id'");
    }
    doc._id = given;
  }
  if (doc._id === undefined || doc._id === null) throw new Error("the upsert inserts a document without _id");
  return { _id: doc._id, ...without(doc, "_id") };
}

// One write: {"filter", "update", "upsert", "multi"}.
function applyWrite(docs, write) {
  const parsed = readUpdate(write.update);
  const query = new Query(write.filter || {});
  const matched = docs.filter((doc) => query.test(doc));
  if (matched.length > 0) {
    for (const doc of write.multi ? matched : matched.slice(0, 1)) applyTo(doc, parsed);
    return;
  }
  if (write.upsert) docs.push(inserted(write.filter, parsed));
}

// A write or a list of writes, applied in turn to the collection's documents.
function applyWrites(docs, writes) {
  for (const write of Array.isArray(writes) ? writes : [writes]) applyWrite(docs, write);
}

module.exports = { applyWrites };
