// Path syntax: validate_path and split_parent_leaf on arbitrary text, against
// a component-by-component reading of the rules, and twin_name.
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "kuv/directory_format.h"
#include "kuv/utf8.h"

namespace vadoze::fuzz {
namespace {

// Returns the message validate_path should give, or an empty string for a valid path. The order of
// the checks decides which message is expected when a path breaks several rules.
std::string model_validate(std::string_view path) {
    // An empty path passes here, then splits into one empty component, so it is refused as an
    // empty component.
    if (!path.empty() && (path.front() == '/' || path.back() == '/')) return "path must not start or end with /";
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // Running to i == size pushes the last component too: "a//b" gives "a", "", "b".
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            components.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    for (auto c : components) {
        if (c.empty()) return "path contains empty component";
        if (c == "." || c == "..") return "path cannot contain . or ..";
    }
    // UTF-8 is checked last, so a path with a ".." component and invalid bytes expects the dot
    // message.
    if (!is_valid_utf8(path)) return "path is not valid UTF-8";
    return "";
}

}  // namespace
}  // namespace vadoze::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadoze;
    using namespace vadoze::fuzz;
    if (size > 8192) return -1;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    no_panic("path syntax", [&] {
        const auto valid = validate_path(path);
        const std::string expected = model_validate(path);
        if (expected.empty()) {
            FUZZ_CHECK(valid.has_value(), "validate_path refused a valid path: {}", valid.error().display());
        } else {
            // The refusal must carry kind InvalidPath and exactly the model's message.
            FUZZ_CHECK(!valid && valid.error() == KuvError(KuvError::Kind::InvalidPath, expected),
                       "validate_path: {}, expected {}", valid ? std::string("ok") : valid.error().display(), expected);
        }

        const auto [parent, leaf] = split_parent_leaf(path);
        const std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) {
            FUZZ_CHECK(parent.empty() && leaf == path, "split of a path without /");
        } else {
            // Parent and leaf must be views into the caller's text around the last slash, not
            // copies: for "a/b/c" the parent is "a/b" and the leaf "c".
            FUZZ_CHECK(parent.data() == path.data() && parent.size() == slash, "parent");
            FUZZ_CHECK(leaf.data() == path.data() + slash + 1 && leaf.size() == path.size() - slash - 1, "leaf");
        }
        FUZZ_CHECK(leaf.find('/') == std::string_view::npos, "leaf holds a /");
        if (valid) {
            // Splitting a valid path must give a non-empty valid leaf and a parent that is empty
            // or valid.
            FUZZ_CHECK(!leaf.empty() && validate_path(leaf).has_value(), "leaf of a valid path is not valid");
            FUZZ_CHECK(parent.empty() || validate_path(parent).has_value(), "parent of a valid path is not valid");
        }

        // A leaf holds no "/": its twin is the directory's stored name, and back.
        const std::string dir_name = twin_name(leaf);
        FUZZ_CHECK(dir_name.size() == leaf.size() + 1 && dir_name.back() == DIR_MARK &&
                       std::string_view(dir_name).substr(0, leaf.size()) == leaf,
                   "twin of a leaf");
        FUZZ_CHECK(twin_name(dir_name) == leaf, "twin of a directory name");
    });
    return 0;
}
