// The models every planning target works on, drawn from the test fixtures: relations of every kind
// (one, many, over an array field, over a path inside an object, to itself, to a model that does not
// exist), computed aggregates and host-computed fields, read and write rules by role and by creator,
// field rules, timestamps, id prefixes, unique indexes, and models spread over several data sources
// and a namespace for the federated road.
#pragma once

namespace quarnel::fuzz {

// models() parses and registers each entry in array order and aborts the run when any is refused,
// so an edit the registry rejects stops every target that uses models() before its first input.
// Entries are tied together by their "name" values: relations name other entries (Post.author to
// Author, Author.mentor to itself), while "lost" names a model that no entry defines. The
// "datasource" values spread models over shop, crm and catalog, and Shipment alone carries a
// "namespace".
inline constexpr const char* kModelDefinitions[] = {
    R"({"name": "Author", "collection": "authors", "timestamps": false,
        "fields": {"name": "string", "age": "int", "active": "boolean", "meta": "object",
                   "friendIds": "array", "mentorId": "string"},
        "relations": {
          "posts": {"model": "Post", "type": "many", "foreignField": "authorId"},
          "mentor": {"model": "Author", "type": "one", "localField": "mentorId", "foreignField": "_id"},
          "friends": {"model": "Author", "type": "many", "localField": "friendIds", "foreignField": "_id"},
          "metaMentor": {"model": "Author", "type": "one", "localField": "meta.mentor", "foreignField": "_id"}},
        "computes": {
          "postCount": {"type": "number", "agg": {"$count": "posts"}},
          "bestScore": {"type": "number", "agg": {"$max": "posts.score"}},
          "meanScore": {"type": "number", "agg": {"$avg": "posts.score"}},
          "scoreSum": {"type": "number", "agg": {"$sum": "posts.score"}},
          "label": {"type": "string", "fn": true, "depends": ["name"]}}})",
    R"({"name": "Post", "collection": "posts", "idPrefix": "p", "timestamps": false,
        "fields": {"title": "string", "status": "string", "authorId": "string", "score": "double",
                   "views": "int", "published": "boolean", "tags": "array", "slug": "string",
                   "meta": {"type": "object", "fields": {"a": "string", "b": "string"}}},
        "relations": {
          "author": {"model": "Author", "type": "one", "localField": "authorId", "foreignField": "_id"},
          "comments": {"model": "Comment", "type": "many", "foreignField": "postId"},
          "bySlug": {"model": "Comment", "localField": "slug", "foreignField": "postSlug"},
          "cover": {"model": "Cover", "type": "one", "foreignField": "postId"},
          "vault": {"model": "Vault", "type": "one", "localField": "_id", "foreignField": "postId"},
          "notes": {"model": "Note", "localField": "_id", "foreignField": "postId"},
          "secret": {"model": "Comment", "foreignField": "postId", "read": ["admin"]},
          "lost": {"model": "Nowhere", "foreignField": "postId"}},
        "computes": {"commentCount": {"type": "number", "agg": {"$count": "comments"}},
                     "ratingSum": {"type": "number", "agg": {"$sum": "comments.rating"}},
                     "summary": {"type": "string", "asyncFn": true, "depends": ["comments { body }", "views"]}}})",
    R"({"name": "Comment", "collection": "comments", "idPrefix": "c", "timestamps": false,
        "fields": {"body": "string", "postId": {"type": "string", "write": ["editor"]}, "rating": "int",
                   "postSlug": "string", "parentId": "string"},
        "relations": {"post": {"model": "Post", "type": "one", "localField": "postId", "foreignField": "_id"},
                      "replies": {"model": "Comment", "foreignField": "parentId"}}})",
    R"({"name": "Cover", "idPrefix": "cv", "timestamps": false, "write": ["editor"],
        "fields": {"url": "string", "postId": "string"}})",
    R"({"name": "Note", "timestamps": false, "read": ["creator", "editor"], "write": ["creator"],
        "fields": {"text": "string", "postId": "string", "createdBy": "string",
                   "secret": {"type": "string", "read": ["creator"]}}})",
    R"({"name": "Vault", "timestamps": false, "read": ["admin"], "fields": {"postId": "string"}})",
    R"({"name": "Account", "idPrefix": "acc", "read": ["creator", "editor"], "write": ["creator", "editor"],
        "fields": {"name": "string", "email": "string", "level": {"type": "int", "default": 1},
                   "salary": {"type": "int", "write": ["hr"]}, "createdBy": "string"},
        "computes": {"label": {"type": "string", "fn": true, "depends": ["name"]}},
        "indexes": [{"keys": {"email": 1}, "options": {"unique": true}}, {"keys": {"name": 1}}]})",
    R"({"name": "Open", "idPrefix": "o", "timestamps": false, "fields": {"a": "int", "b": "string"}})",
    R"({"name": "Locked", "idPrefix": "l", "timestamps": false, "write": [], "fields": {"a": "int"}})",
    R"({"name": "Order", "datasource": "shop", "timestamps": false,
        "fields": {"customerId": "string", "total": "int", "status": "string", "lineIds": "array",
                   "createdBy": "string", "accountId": {"type": "string", "read": ["manager"]}},
        "read": ["creator", "clerk"],
        "relations": {
          "customer": {"model": "Customer", "type": "one", "localField": "customerId", "foreignField": "_id"},
          "lines": {"model": "Line", "type": "many", "foreignField": "orderId"},
          "shipments": {"model": "Shipment", "type": "many", "foreignField": "orderId"},
          "picked": {"model": "Line", "type": "many", "localField": "lineIds", "foreignField": "_id"},
          "account": {"model": "Customer", "type": "one", "localField": "accountId", "foreignField": "_id"}}})",
    R"({"name": "Line", "datasource": "shop", "timestamps": false,
        "fields": {"orderId": "string", "sku": "string", "qty": "int"},
        "relations": {"product": {"model": "Product", "type": "one", "localField": "sku", "foreignField": "code"}}})",
    R"({"name": "Shipment", "datasource": "shop", "namespace": "logistics", "timestamps": false,
        "fields": {"orderId": "string", "carrier": "string"}})",
    R"({"name": "Customer", "datasource": "crm", "timestamps": false,
        "fields": {"name": "string", "regionId": "string", "vip": {"type": "boolean", "read": ["manager"]}},
        "relations": {
          "region": {"model": "Region", "type": "one", "localField": "regionId", "foreignField": "_id"},
          "orders": {"model": "Order", "type": "many", "foreignField": "customerId"}},
        "computes": {"badge": {"type": "string", "asyncFn": true, "depends": ["region { name }", "regionId"]}}})",
    R"({"name": "Region", "datasource": "shop", "timestamps": false, "fields": {"name": "string"}})",
    R"({"name": "Product", "datasource": "catalog", "timestamps": false,
        "fields": {"code": "string", "title": "string"}})",
};

}  // namespace quarnel::fuzz
