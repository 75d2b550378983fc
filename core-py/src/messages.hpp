// The binding's own message texts. The Chinese conversion texts and the claim texts are part of the
// interface and are kept byte for byte; core texts are never rewritten here, only passed through.
#pragma once

namespace quarnel::py::msg {

// Claim refusals.
inline constexpr const char* kExclusiveRefused = "Already borrowed";
inline constexpr const char* kSharedRefused = "Already mutably borrowed";

// Host values that do not convert to JSON.
inline constexpr const char* kIntOutOfRange = "整数超出 serde_json 可表示范围";
inline constexpr const char* kUnsupportedType = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）";
inline constexpr const char* kTooDeep = "值嵌套超过 {} 层，无法转换";
inline constexpr const char* kSelfContaining = "值包含自身（循环引用），无法转换";

// CPython's own texts for a dict that changes while it is read.
inline constexpr const char* kDictSizeChanged = "dictionary changed size during iteration";
inline constexpr const char* kDictKeysChanged = "dictionary keys changed during iteration";

// Arguments of the wrong host type: "Registry.has() argument 'name' must be str, not int".
inline constexpr const char* kWrongArgType = "Registry.{}() argument '{}' must be {}, not {}";

// The constructor takes nothing, worded as object() words it.
inline constexpr const char* kNoConstructorArgs = "Registry() takes no arguments";

}  // namespace quarnel::py::msg
