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

// The aggregate command in the form of pipeline/plan_form.hpp: {"collection", "kind": "aggregate",
// "namespace" (null for none), "pipeline", "source"}, the "pipeline" member written by
// `pipeline(out)`.
template <typename Form, typename Pipeline>
void write_aggregate(std::string_view collection, const std::optional<std::string>& namespace_,
                     std::string_view source, Form& out, Pipeline pipeline) {
  out.text(PlanKey::Collection, collection);
  out.text(PlanKey::Kind, "aggregate");
  if (namespace_) {
    out.text(PlanKey::Namespace, *namespace_);
  } else {
    out.null(PlanKey::Namespace);
  }
  pipeline(out);
  out.text(PlanKey::Source, source);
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
