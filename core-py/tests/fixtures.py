"""Small schema definitions and request contexts shared by the host-module tests."""

import quarnel_py

# Readable and writable by anyone who is not a guest: no rules at all.
USER = {"name": "User", "fields": {"name": "string", "email": "string"}}

# Owner-narrowed reads ("creator"), creator-only writes, one field readable by editors only, one
# field writable by editors only, a relation readable by admins only. Field names chosen so that
# byte order differs from case-insensitive order ("Zeta" < "_tag" < "body" < ... < "ärger").
NOTE = {
    "name": "Note",
    "timestamps": False,
    "read": ["creator", "editor"],
    "write": ["creator"],
    "fields": {
        "title": "string",
        "body": {"type": "string", "write": ["editor"]},
        "draft": {"type": "string", "read": ["editor"]},
        "Zeta": "number",
        "_tag": "string",
        "ärger": "string",
    },
    "relations": {
        "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
        "comments": {"model": "Comment", "type": "many", "foreignField": "noteId", "read": ["admin"]},
    },
}

# Bound to a named data source that the host's configuration must declare.
LEDGER = {"name": "Ledger", "datasource": "warehouse", "fields": {"amount": "number"}}

CTX_NONE = None
CTX_USER = {"userId": "u1", "roles": ["member"]}
CTX_ADMIN = {"userId": "a1", "roles": ["admin"]}
CTX_GUEST = {"role": "guest"}


def registry(*defns):
    """A new Registry with the given definitions registered (all fixtures when none are given)."""
    reg = quarnel_py.Registry()
    for defn in defns or (USER, NOTE, LEDGER):
        reg.register(defn)
    return reg
