// The message templates of computed fields and post-processing, kept together so their texts can be
// checked in one place. Filled with `fill` (error.hpp).
#pragma once

#include <string_view>

namespace quarnel::computes_msg {

// A synchronous computed field with no host function to run it (the computed field's name, or the
// fn ref when the host binding reports it).
inline constexpr std::string_view kNoSyncFn = "计算列 {} 未注册同步实现";
// The host binding refuses every asynchronous call: the host runs those functions itself.
inline constexpr std::string_view kAsyncByHost =
    "异步计算列 {} 需由 Host 执行（见 prepare_query 返回的 fn_refs）";
inline constexpr std::string_view kNoAst = "postprocess 缺少 ast";

}  // namespace quarnel::computes_msg
