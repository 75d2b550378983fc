"""Nested mutations as a host runs them: the steps in order on the host's store, each child's
placeholder filled with the id its parent was written under. A child the mutation cannot write
(a relation the caller may not read, a link it may not write, a link other than "_id", a value that
is no document) refuses the whole mutation before any step, so no part of the caller's data is lost
or written unlinked; a relation whose value holds no document is only reported."""

import json
import unittest

import quarnel_py
from test_write_roads import Store, fill_steps

# Members write posts and comments but not a comment's link to its post; editors write that link but
# not a reply's link to its comment; only admins read the audit trail.
POST = {"name": "Post", "idPrefix": "p", "timestamps": False, "fields": {"title": "string", "slug": "string"},
        "relations": {
            "comments": {"model": "Comment", "type": "many", "foreignField": "postId"},
            "audit": {"model": "Comment", "type": "many", "foreignField": "postId", "read": ["admin"]},
            "bySlug": {"model": "Comment", "type": "many", "localField": "slug", "foreignField": "postSlug"},
            "cover": {"model": "Cover", "type": "one", "foreignField": "postId"},
        }}
COMMENT = {"name": "Comment", "idPrefix": "c", "timestamps": False,
           "fields": {"body": "string", "postSlug": "string",
                      "postId": {"type": "string", "write": ["editor", "admin"]},
                      "parentId": {"type": "string", "write": ["admin"]}},
           "relations": {"replies": {"model": "Comment", "type": "many", "foreignField": "parentId"}}}
# A cover is written as one document under its post; its credits are not planned below it.
COVER = {"name": "Cover", "idPrefix": "cv", "timestamps": False, "fields": {"url": "string", "postId": "string"},
         "relations": {"credits": {"model": "Comment", "type": "many", "foreignField": "coverId"}}}

U1 = {"userId": "u1", "roles": ["member"]}
EDITOR = {"userId": "e1", "roles": ["editor"]}
IDS = ["p1", "c1", "c2", "cv1"]

UNREADABLE = 'ERR_PERMISSION:模型 Post 的关系 "audit" 不可读（read 权限不通过），不能写入其关联数据'
BY_SLUG = ('模型 Post 的关系 "bySlug" 以 localField "slug" 关联（mutation 仅支持以 _id 关联），不能写入其关联数据：'
           '请在应用层分步写入并自行回填关联字段')


def link_denied(model, relation, field):
    return ('ERR_PERMISSION:模型 %s 的关系 "%s" 的关联字段 "%s" 不可写（write 权限不通过），不能写入其关联数据'
            '（子文档将关联不到父文档）' % (model, relation, field))


def not_object(model, relation, shown):
    return '模型 %s 的关系 "%s" 的数据必须是对象（many 关系可为对象的列表，null 项跳过），实际 %s' % (model, relation, shown)


def registry():
    reg = quarnel_py.Registry()
    for defn in (POST, COMMENT, COVER):
        reg.register(defn)
    return reg


class RelationsThatWouldLoseAChildAreRefused(unittest.TestCase):
    def host_runs(self, reg, store, data, ctx):
        """Plan, then run every step in order; gives the degraded entries' codes, or the refusal."""
        try:
            plan = reg.plan_mutation("Post", data, 0, IDS, ctx)
        except RuntimeError as error:
            return str(error)
        ids = []
        for step in plan["steps"]:
            ids.append(store.run(json.loads(json.dumps(fill_steps(step["command"], ids))))["_id"])
        return [entry["code"] for entry in plan["degraded"]]

    def written(self, store):
        return {name: docs for name, docs in store.collections.items() if docs}

    def test_a_child_that_cannot_be_written_refuses_the_mutation_before_any_step(self):
        under_one = ('模型 Post 的 one 关系 "cover" 的子文档含关系 "credits" 的数据：one 关系的子文档按一个文档写入，'
                     '其下的关联数据不会被写入，请分步写入')
        rows = [  # (label, ctx, data, the refusal)
            ("a many link the member may not write", U1, {"title": "t", "comments": [{"body": "b"}]},
             link_denied("Post", "comments", "postId")),
            ("the same, one child given alone", U1, {"title": "t", "comments": {"body": "b"}},
             link_denied("Post", "comments", "postId")),
            ("a grandchild's link", EDITOR, {"title": "t", "comments": [{"body": "a", "replies": [{"body": "r"}]}]},
             link_denied("Comment", "replies", "parentId")),
            ("a relation the member may not read", U1, {"title": "t", "audit": [None, {"body": "x"}]}, UNREADABLE),
            ("a relation not linked by _id", None, {"title": "t", "slug": "s", "bySlug": [{"body": "b"}]}, BY_SLUG),
            ("a many item that is no document", None, {"title": "t", "comments": [{"body": "a"}, "c9"]},
             not_object("Post", "comments", '"c9"')),
            ("a one child that is no document", None, {"title": "t", "cover": "https://x"},
             not_object("Post", "cover", '"https://x"')),
            ("documents under a one child's relation", U1, {"title": "t", "cover": {"url": "u", "credits": [{"body": "b"}]}},
             under_one),
            ("the same without a context", None, {"title": "t", "cover": {"url": "u", "credits": {"body": "b"}}}, under_one),
        ]
        for label, ctx, data, want in rows:
            with self.subTest(label):
                store = Store()
                got = self.host_runs(registry(), store, data, ctx)
                self.assertEqual((got, self.written(store)), (want, {}))

    def test_a_relation_that_holds_no_document_is_only_reported(self):
        rows = [  # (label, ctx, data, the degraded codes)
            ("no comment under a link the member may not write", U1, {"title": "t", "comments": []},
             ["relationLinkNotWritable"]),
            ("nulls under a relation the member may not read", U1, {"title": "t", "audit": [None]}, ["relationSkipped"]),
            ("null under a relation the member may not read", U1, {"title": "t", "audit": None}, ["relationSkipped"]),
            ("no comment under a link other than _id", None, {"title": "t", "bySlug": []}, ["relationLinkUnsupported"]),
            ("null under a link other than _id", None, {"title": "t", "bySlug": None}, []),
        ]
        for label, ctx, data, want in rows:
            with self.subTest(label):
                store = Store()
                got = self.host_runs(registry(), store, data, ctx)
                self.assertEqual((got, self.written(store)), (want, {"Post": [{"_id": "p1", "title": "t"}]}))

    def test_children_the_caller_may_link_are_all_written_and_linked(self):
        store = Store()
        data = {"title": "t", "comments": [{"body": "a", "replies": [{"body": "r"}]}, None], "cover": {"url": "u"}}
        self.assertEqual(self.host_runs(registry(), store, data, {"userId": "a1", "roles": ["admin"]}), [])
        self.assertEqual(self.written(store), {
            "Post": [{"_id": "p1", "title": "t"}],
            "Comment": [{"_id": "c1", "body": "a", "postId": "p1"}, {"_id": "c2", "body": "r", "parentId": "c1"}],
            "Cover": [{"_id": "cv1", "postId": "p1", "url": "u"}],
        })


if __name__ == "__main__":
    unittest.main()
