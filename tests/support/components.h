// The components of a --json document, flattened in document order, for
// tests that check what a reader reported.
#pragma once
#include <regex>
#include <string>
#include <vector>

struct JsonComponent {
    std::string name, fate, path, reason;
    bool operator==(const JsonComponent& o) const {
        return name == o.name && fate == o.fate && path == o.path && reason == o.reason;
    }
};

// Names and paths are taken as written in the document (escapes kept): the
// fixtures use plain names.
inline std::vector<JsonComponent> jsonComponents(const std::string& document) {
    static const std::regex entry(
        "\\{\"name\":\"((?:[^\"\\\\]|\\\\.)*)\",\"offset\":[0-9]+,\"size\":[0-9]+,"
        "\"format\":(?:null|\"(?:[^\"\\\\]|\\\\.)*\"),\"fate\":\"([a-z]+)\""
        "(?:,\"path\":\"((?:[^\"\\\\]|\\\\.)*)\")?(?:,\"reason\":\"((?:[^\"\\\\]|\\\\.)*)\")?");
    std::vector<JsonComponent> out;
    for (std::sregex_iterator it(document.begin(), document.end(), entry), end; it != end; ++it)
        out.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
    return out;
}

inline std::ostream& operator<<(std::ostream& o, const JsonComponent& c) {
    return o << "{" << c.name << ", " << c.fate << (c.path.empty() ? "" : ", " + c.path)
             << (c.reason.empty() ? "" : ", " + c.reason) << "}";
}
