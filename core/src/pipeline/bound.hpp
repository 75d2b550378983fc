// A query's arguments as the planner reads them. Binding resolves every argument reference of a level
// once, against the params, right after parsing; from then on the params never change and no one
// reads them: a value the planner puts in an argument's place (an owner condition merged in, a page's
// skip and limit, a limit of one) is owned here, and the references stay as the caller wrote them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sort_order.hpp"
#include "types.hpp"

namespace quarnel {

// Argument name (leading "$" already removed) to argument reference ("@cond" or a bare "cond"). Its
// nodes come from the allocator of Json values, as every query's parse makes a few and drops them.
using ParamMap = std::map<std::string, std::string, std::less<>,
                          JsonAllocator<std::pair<const std::string, std::string>>>;

// The params key of an argument reference: the reference less its first character ("@cond" and
// "cond" give "cond" and "ond"; a multi-byte first character goes whole, so "名x" gives "x").
std::string_view param_key(std::string_view reference);

// The value a reference names in `params` (borrowed, JSON null included), or nullptr when the
// reference is empty, `params` no object or the key absent from it.
const Json* resolve_reference(std::string_view reference, const Json& params);

// One argument's value: borrowed from the params, or owned once the planner has put its own there.
class BoundValue {
 public:
  BoundValue() = default;
  BoundValue(const BoundValue& other);
  BoundValue& operator=(const BoundValue& other);
  BoundValue(BoundValue&&) noexcept = default;
  BoundValue& operator=(BoundValue&&) noexcept = default;

  // The value (JSON null included), or nullptr when the argument is not given.
  const Json* get() const { return owned_ ? owned_.get() : borrowed_; }
  // Given and not JSON null.
  bool given() const {
    const Json* value = get();
    return value != nullptr && !value->is_null();
  }

  void borrow(const Json* value) {
    owned_.reset();
    borrowed_ = value;
  }
  void own(Json value) { owned_ = std::make_unique<Json>(std::move(value)); }
  void clear() {
    owned_.reset();
    borrowed_ = nullptr;
  }

 private:
  const Json* borrowed_ = nullptr;
  std::unique_ptr<Json> owned_;
};

// The arguments of one level of a query (the root, or one relation at any depth). Each is one member,
// read by the planner modules from here; `sort` stays the one place a level's order is held: its value
// as given (shape checks and refusals quote it) and `sort_keys`, its keys in the order they apply,
// read from that value once, where it is bound or adopted.
struct BoundArgs {
  BoundValue condition;
  BoundValue sort;
  SortOrder sort_keys;
  BoundValue skip;
  BoundValue limit;
  BoundValue pipeline;
  BoundValue group;
  BoundValue having;
  // Arguments the planner does not read, kept only to tell two selections of a relation apart.
  std::vector<std::pair<std::string, const Json*>> others;

  // The member of argument `name`, or nullptr for one the planner does not read.
  BoundValue* slot(std::string_view name);
  const BoundValue* slot(std::string_view name) const;
  // The value of any argument `name` (JSON null included), or nullptr when it is not given.
  const Json* value(std::string_view name) const;
  // Takes over argument `name` as `from` holds it.
  void adopt(std::string_view name, const BoundArgs& from);
};

// Every argument of `args` resolved once against `params`.
BoundArgs bind_args(const ParamMap& args, const Json& params);

// The bound arguments of one level of a query tree, kept on the heap only once the level has any:
// most relations give none, and a query may select thousands of them. Reading a level without any
// gives arguments that are all not given.
class LevelArgs {
 public:
  LevelArgs() = default;
  explicit LevelArgs(BoundArgs args) : args_(std::make_unique<BoundArgs>(std::move(args))) {}
  LevelArgs(const LevelArgs& other) : args_(other.args_ ? std::make_unique<BoundArgs>(*other.args_) : nullptr) {}
  LevelArgs& operator=(const LevelArgs& other) {
    if (this != &other) *this = LevelArgs(other);
    return *this;
  }
  LevelArgs(LevelArgs&&) noexcept = default;
  LevelArgs& operator=(LevelArgs&&) noexcept = default;

  const BoundArgs& operator*() const { return args_ ? *args_ : kNone; }
  const BoundArgs* operator->() const { return &**this; }
  // The arguments to change, made when the level has none yet.
  BoundArgs& edit() {
    if (!args_) args_ = std::make_unique<BoundArgs>();
    return *args_;
  }
  // Every argument back to not given.
  void reset() { args_.reset(); }

 private:
  static const BoundArgs kNone;
  std::unique_ptr<BoundArgs> args_;
};

}  // namespace quarnel
