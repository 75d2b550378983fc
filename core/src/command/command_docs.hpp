// Command documents: one builder per kind of store command a plan hands to the host, each stamped with
// the model's location ("source", "namespace", "collection"), and the lenient number reading that
// paging arithmetic uses. The builders assemble only: they check nothing and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pipeline/plan_form.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// "projection" is written as null when none is given.
Json cmd_find(const Schema& schema, Json filter, std::optional<Json> projection);
Json cmd_find_one(const Schema& schema, Json filter, std::optional<Json> projection);
// `stages` and `docs` are JSON arrays, written in the order given.
Json cmd_aggregate(const Schema& schema, Json stages);

// The form of pipeline/plan_form.hpp: "namespace", null for none.
template <typename Form>
void write_namespace(const std::optional<std::string>& namespace_, Form& out) {
  if (namespace_) {
    out.text(PlanKey::Namespace, *namespace_);
  } else {
    out.null(PlanKey::Namespace);
  }
}

// The aggregate command in the form of pipeline/plan_form.hpp: {"collection", "kind": "aggregate",
// "namespace" (null for none), "pipeline", "source"}, the "pipeline" member written by
// `pipeline(out)`.
template <typename Form, typename Pipeline>
void write_aggregate(std::string_view collection, const std::optional<std::string>& namespace_,
                     std::string_view source, Form& out, Pipeline pipeline) {
  out.text(PlanKey::Collection, collection);
  out.text(PlanKey::Kind, "aggregate");
  write_namespace(namespace_, out);
  pipeline(out);
  out.text(PlanKey::Source, source);
}

// A find command (`kind` "find" or "findOne") in the form of pipeline/plan_form.hpp: {"collection",
// "filter", "kind", "namespace" (null for none), "projection" (null for none), "source"}, the values
// handed over.
template <typename Form>
void write_find(std::string_view kind, std::string_view collection, const std::optional<std::string>& namespace_,
                std::string_view source, Json&& filter, std::optional<Json>&& projection, Form& out) {
  out.text(PlanKey::Collection, collection);
  out.value(PlanKey::Filter, std::move(filter));
  out.text(PlanKey::Kind, kind);
  write_namespace(namespace_, out);
  if (projection) {
    out.value(PlanKey::Projection, std::move(*projection));
  } else {
    out.null(PlanKey::Projection);
  }
  out.text(PlanKey::Source, source);
}

// A command a query reads by, kept as made until its plan is written: a find of `body`, its filter,
// through `projection`, or an aggregate of `body`, its stages; in the model's collection, namespace
// and source.
struct ReadCommand {
  enum class Kind { Find, Aggregate };
  Kind kind;
  std::string collection;
  std::optional<std::string> namespace_;
  std::string source;
  Json body;
  std::optional<Json> projection;  // a find's; none is written as null
};

ReadCommand read_find(const Schema& schema, Json filter, std::optional<Json> projection);
ReadCommand read_aggregate(const Schema& schema, Json stages);

// The form of pipeline/plan_form.hpp: the command as cmd_find or cmd_aggregate gives it, handed over.
template <typename Form>
void write_read_command(ReadCommand&& command, Form& out) {
  if (command.kind == ReadCommand::Kind::Find) {
    write_find("find", command.collection, command.namespace_, command.source, std::move(command.body),
               std::move(command.projection), out);
    return;
  }
  write_aggregate(command.collection, command.namespace_, command.source, out,
                  [&command](Form& members) { members.value(PlanKey::Pipeline, std::move(command.body)); });
}
Json cmd_insert_one(const Schema& schema, Json doc);
Json cmd_insert_many(const Schema& schema, Json docs);
Json cmd_update_many(const Schema& schema, Json filter, Json update);
Json cmd_delete_many(const Schema& schema, Json filter);
Json cmd_count_documents(const Schema& schema, Json filter);
Json cmd_find_one_and_update(const Schema& schema, Json filter, Json update, Json options);

// Sets "source" (the model's data source, or "default") and "namespace" (the model's namespace, or
// null), replacing what the object holds under those keys.
Json with_loc(Json doc, const Schema& schema);

// The number of a value for paging arithmetic (nullptr: absent). Numbers are cut toward zero; texts
// are read strictly (no hex, no locale, no partial input) and unusable ones give 0; never NaN.
double to_number(const Json* value);

}  // namespace quarnel
