"""A plain find translated to SQLite SQL by hand, as a Python host would write it without the module.

Given a model definition as registered (its table, its fields and their types), the fields to select,
a condition, a sort and a limit, `PlainFind.translate` gives the SQL text, its params and what the host
needs to read the rows back: the columns, and which of them hold JSON text or booleans. Every name
is checked against the model, so a name the model does not declare never reaches the SQL. Conditions:
equality (implicit or `$eq`), `$ne`, `$gt`, `$gte`, `$lt`, `$lte`, `$in`, `$nin`, nulls, `$and`, `$or`;
a scalar compared with an array field matches an element of it. Standard library only.
"""

import json

COMPARISONS = {"$eq": "=", "$ne": "<>", "$gt": ">", "$gte": ">=", "$lt": "<", "$lte": "<="}
JSON_TYPES = frozenset({"array", "object"})


def quote(name):
    return '"' + name.replace('"', '""') + '"'


def json_text(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class PlainFind:
    def __init__(self, model):
        self.table = quote(model.get("collection") or model["name"])
        fields = {name: kind if isinstance(kind, str) else kind["type"] for name, kind in model["fields"].items()}
        self.types = {"_id": "string", **fields}

    def kind(self, name):
        kind = self.types.get(name)
        if kind is None:
            raise ValueError(f"unknown field {name!r}")
        return kind

    def translate(self, fields, condition=None, sort=None, limit=None):
        columns = ["_id", *(name for name in fields if name != "_id")]
        kinds = [self.kind(name) for name in columns]
        params = []
        sql = f"SELECT {', '.join(map(quote, columns))} FROM {self.table}"
        if condition:
            sql += " WHERE " + self.where(condition, params)
        if sort:
            order = [f"{quote(name)} {'DESC' if direction < 0 else 'ASC'}"
                     for name, direction in sort.items() if self.kind(name)]  # kind() refuses unknown names
            sql += " ORDER BY " + ", ".join(order)
        if limit is not None:
            sql += " LIMIT ?"
            params.append(int(limit))
        return {"text": sql, "params": params, "columns": columns,
                "json": [name for name, kind in zip(columns, kinds) if kind in JSON_TYPES],
                "bools": [name for name, kind in zip(columns, kinds) if kind == "boolean"]}

    def where(self, condition, params):
        parts = []
        for key, value in condition.items():
            if key in ("$and", "$or"):
                if not isinstance(value, list) or not all(isinstance(branch, dict) for branch in value):
                    raise ValueError(f"{key} needs a list of conditions")
                joined = f" {key[1:].upper()} ".join(self.where(branch, params) for branch in value)
                parts.append(f"({joined or ('1' if key == '$and' else '0')})")
            elif isinstance(value, dict) and value and all(op.startswith("$") for op in value):
                parts.extend(self.compare(key, op, operand, params) for op, operand in value.items())
            elif isinstance(value, (dict, list)) and self.kind(key) not in JSON_TYPES:
                raise ValueError(f"{key!r} is not an array or object field")
            else:
                parts.append(self.compare(key, "$eq", value, params))
        return " AND ".join(parts) or "1"

    def compare(self, name, op, value, params):
        column, kind = quote(name), self.kind(name)
        if op in ("$in", "$nin"):
            if not isinstance(value, list):
                raise ValueError(f"{op} of {name!r} needs a list")
            values = [v for v in value if v is not None]
            params.extend(self.bound(kind, v) for v in values)
            marks = ", ".join("?" * len(values))
            if op == "$in":
                listed = f"{column} IN ({marks})" if values else "0"
                return f"({listed} OR {column} IS NULL)" if None in value else listed
            listed = f"{column} NOT IN ({marks})" if values else "1"
            return f"({listed} AND {column} IS NOT NULL)" if None in value else f"({listed} OR {column} IS NULL)"
        if op not in COMPARISONS:
            raise ValueError(f"unknown operator {op!r}")
        if value is None and op in ("$eq", "$ne"):
            return f"{column} IS {'NOT ' if op == '$ne' else ''}NULL"
        if kind == "array" and op == "$eq" and not isinstance(value, list):
            params.append(self.bound("string", value))
            return f"EXISTS (SELECT 1 FROM json_each({column}) WHERE value = ?)"
        params.append(self.bound(kind, value))
        test = f"json({column}) {COMPARISONS[op]} json(?)" if kind in JSON_TYPES else f"{column} {COMPARISONS[op]} ?"
        return f"({test} OR {column} IS NULL)" if op == "$ne" else test

    @staticmethod
    def bound(kind, value):
        if kind in JSON_TYPES or isinstance(value, (dict, list)):
            return json_text(value)
        return int(value) if isinstance(value, bool) else value
