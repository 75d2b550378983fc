// The independent evaluator of the document query language (the npm package mingo, under Node.js):
// runs one aggregation pipeline on small in-memory collections, so tests of any layer can check what
// planned stages mean rather than how they are spelled. Tests skip when Node.js is missing.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <unistd.h>

#include "types.hpp"

namespace quarnel::testing::mingo {

// The evaluator's folder beside this header. A compiler cache may write __FILE__ relative to the
// build folder, while tests run in a folder below it: a relative path is looked up from the working
// folder and each of its parents.
inline std::filesystem::path locate_dir() {
  namespace fs = std::filesystem;
  const fs::path here = fs::path(__FILE__).parent_path() / "mingo";
  if (here.is_absolute()) return here;
  std::error_code ec;
  for (fs::path at = fs::current_path(ec); !at.empty(); at = at.parent_path()) {
    if (fs::exists(at / here / "run.js", ec)) return fs::weakly_canonical(at / here, ec);
    if (at == at.parent_path()) break;
  }
  return here;
}

inline const std::filesystem::path kDir = locate_dir();

inline bool node_available() { return std::system("node --version > /dev/null 2>&1") == 0; }

// Installs the locked evaluator when this checkout does not have it yet. Test processes run in
// parallel, so the install runs under a lock and looks again once it holds it.
inline bool installed() {
  namespace fs = std::filesystem;
  if (fs::exists(kDir / "node_modules" / "mingo")) return true;
  const std::string command = "cd \"" + kDir.string() + "\" && flock .install.lock sh -c " +
                              "'[ -d node_modules/mingo ] || npm ci --no-audit --no-fund --loglevel=error' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0 && fs::exists(kDir / "node_modules" / "mingo");
}

// In a test body: skips without Node.js, fails when the evaluator cannot be installed.
#define QUARNEL_REQUIRE_MINGO()                                                                                    \
  do {                                                                                                             \
    if (!::quarnel::testing::mingo::node_available())                                                              \
      GTEST_SKIP() << "Node.js is not installed: the differential check with mingo is skipped";                    \
    ASSERT_TRUE(::quarnel::testing::mingo::installed())                                                            \
        << "mingo could not be installed; run: npm ci --prefix core/src/pipeline/tests/mingo";                     \
  } while (false)

// JSON text has no NaN or infinity: the evaluator reads and writes {"$numberDouble": "Infinity"}
// (or "-Infinity", "NaN") for one, as the document store's extended JSON does.
inline Json non_finite_double(double value) {
  return Json{{"$numberDouble", std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity"}};
}

// JSON text with every object's keys in their given order, as a host would send its own dicts: the
// evaluator applies a sort's keys in the order the text lists them.
inline void write_in_given_order(std::string& out, const Json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : given_order(value)) {
      if (!first) out += ',';
      first = false;
      out += Json(key).dump();
      out += ':';
      write_in_given_order(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      write_in_given_order(out, value[i]);
    }
    out += ']';
  } else if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    out += non_finite_double(value.get<double>()).dump();
  } else {
    out += value.dump();
  }
}

// The value with every {"$numberDouble": ...} the evaluator wrote for a NaN or infinity read back.
inline Json revived(Json value) {
  if (value.is_object() && value.size() == 1 && value.contains("$numberDouble")) {
    const Json& text = value["$numberDouble"];
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  }
  if (value.is_structured()) {
    for (auto& member : value) member = revived(std::move(member));
  }
  return value;
}

// What run.js prints for `request` when it is an array of documents, or the evaluator's complaint.
inline Result<Json> run(const Json& request) {
  namespace fs = std::filesystem;
  static int serial = 0;
  const fs::path input = fs::temp_directory_path() /
                         ("quarnel-mingo-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".json");
  {
    std::ofstream out(input);
    std::string text;
    write_in_given_order(text, request);
    out << text;
  }
  const std::string command = "node \"" + (kDir / "run.js").string() + "\" \"" + input.string() + "\" 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
  }
  fs::remove(input);
  Json result = Json::parse(output, nullptr, false);
  if (!result.is_array()) return fail("evaluator: " + output);
  return revived(std::move(result));
}

// The documents that `pipeline` yields on the collection `root` of `collections` ({name: [doc...]}),
// or the evaluator's complaint.
inline Result<Json> aggregate(const Json& collections, std::string_view root, const Json& pipeline) {
  return run(Json{{"collections", collections}, {"root", root}, {"pipeline", pipeline}});
}

// The collection `root` of `collections` after `write` (one {"filter", "update", "upsert", "multi"}
// or a list of them, applied in turn, as the document store applies them), or the evaluator's
// complaint: the store's refusals come back as complaints too.
inline Result<Json> after_write(const Json& collections, std::string_view root, const Json& write) {
  return run(Json{{"collections", collections}, {"root", root}, {"write", write}});
}

}  // namespace quarnel::testing::mingo
