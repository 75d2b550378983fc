// Relation predicates need a few more models than the shared fixture: users and posts whose relations
// also lead to a model only auditors may read, through a relation only editors may read, to a model
// of another data source, of another namespace, and to a model nobody registered. And a readable form
// of a parsed predicate for tables.
#pragma once

#include <cstdlib>

#include "fixture.hpp"
#include "pipeline/relation_filter.hpp"

namespace quarnel::fixture {

inline Registry predicate_registry(Profile profile = Profile::Standard) {
  Registry reg = registry(profile);
  Json user = user_def();
  user["relations"]["audits"] = Json::parse(R"({"model": "Audit", "foreignField": "userId"})");
  user["relations"]["ledgers"] = Json::parse(R"({"model": "Ledger", "foreignField": "userId"})");
  user["relations"]["notes"] = Json::parse(R"({"model": "Note", "foreignField": "userId"})");
  user["relations"]["ghosts"] = Json::parse(R"({"model": "Ghost", "foreignField": "userId"})");
  user["relations"]["secretPosts"] = Json::parse(R"({"model": "Post", "foreignField": "authorId", "read": ["editor"]})");
  Json post = post_def();
  post["relations"]["audits"] = Json::parse(R"({"model": "Audit", "localField": "authorId", "foreignField": "userId"})");
  post["relations"]["secretComments"] =
      Json::parse(R"({"model": "Comment", "foreignField": "postId", "read": ["editor"]})");
  for (const Json& defn : {
           user,
           post,
           Json::parse(R"({"name": "Audit", "collection": "audits", "read": ["auditor"],
                           "fields": {"userId": "string", "level": "number"}})"),
           Json::parse(R"({"name": "Ledger", "collection": "ledgers", "datasource": "warehouse",
                           "fields": {"userId": "string", "amount": "number"}})"),
           Json::parse(R"({"name": "Note", "collection": "notes", "namespace": "cold",
                           "fields": {"userId": "string", "text": "string"}})"),
       }) {
    if (!reg.register_(defn)) std::abort();
  }
  return reg;
}

inline Json describe(const PlannedPredicate& pred) {
  const RelationPredicate& form = pred.form;
  Json nested = Json::array();
  for (const PredicateNested& n : form.nested) {
    nested.push_back(Json{{"rel", n.relation}, {"as", n.as}, {"target", n.target}, {"localField", n.local_field},
                          {"foreignField", n.foreign_field}, {"filter", n.filter ? *n.filter : Json()}});
  }
  Json aggs = Json::array();
  for (const auto& [alias, def] : pred.aggs) {
    aggs.push_back(Json::array({alias, def.op, def.field ? Json(*def.field) : Json()}));
  }
  return Json{{"rel", form.relation},       {"as", form.as},
              {"target", form.target}, {"localField", form.local_field},
              {"foreignField", form.foreign_field}, {"nested", std::move(nested)},
              {"aggs", std::move(aggs)}, {"having", form.having},
              {"filter", form.filter ? *form.filter : Json()}, {"negated", pred.negated}};
}

}  // namespace quarnel::fixture
