// The tag part of a subscription as the consumer sends it to the broker:
// "*" (or an empty expression) takes every tag, "a || b" takes any of the
// tags it lists, anything else the one tag it names.
#pragma once

#include <string>

namespace rocketmq {

// True when a message with `tag` passes a subscription with `expression`:
// the broker delivers it, and the consumer's own filter keeps it.
bool tagExpressionTakes(const std::string& expression, const std::string& tag);

// True when `expression` takes every tag ("*", empty or blank).
bool tagExpressionTakesAll(const std::string& expression);

}  // namespace rocketmq
