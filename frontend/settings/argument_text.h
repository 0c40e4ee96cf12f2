// A job's arguments as one line of text to edit: words separated by
// spaces, quoted as a shell would need them ('it'\''s', "two words",
// back\ slash), so an argument holding a space stays one argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvern::settings {

/// The words joined by spaces, each quoted only where it needs to be.
std::string argumentText(const std::vector<std::string>& arguments);

/// The words of `text`: single quotes keep everything up to the next
/// single quote, double quotes keep everything but a backslash before ",
/// \ or $ (which stands for that character), and outside quotes a backslash
/// keeps the next character. None, with *error, for an unclosed quote or a
/// backslash at the end.
std::optional<std::vector<std::string>> parseArgumentText(std::string_view text,
                                                          std::string* error);

}  // namespace tolvern::settings
