#include "tracelines.h"

#include <fstream>
#include <stdexcept>

namespace quorbel::testsupport {

const std::string& TraceLine::text(const std::string& key) const {
    const auto found = fields.find(key);
    if (found == fields.end()) throw std::runtime_error("trace line without " + key);
    return found->second;
}

std::uint64_t TraceLine::number(const std::string& key) const {
    const std::string& value = text(key);
    std::size_t used = 0;
    const std::uint64_t result = std::stoull(value, &used, value.starts_with("0x") ? 16 : 10);
    if (used != value.size()) throw std::runtime_error(key + "=" + value + " is not a number");
    return result;
}

Bytes TraceLine::bytes(const std::string& key) const {
    Bytes result;
    if (!has(key) || text(key) == "-") return result;
    std::string value = text(key);
    value = value.substr(0, value.find("..."));
    if (value.size() % 2 != 0) throw std::runtime_error(key + "=" + value + " is not whole bytes");
    for (std::size_t i = 0; i < value.size(); i += 2)
        result.push_back(static_cast<std::uint8_t>(std::stoul(value.substr(i, 2), nullptr, 16)));
    return result;
}

TraceLine parseTraceLine(const std::string& line) {
    TraceLine parsed;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = line.find(' ', at);
        const std::size_t equals = line.find('=', at);
        if (equals == std::string::npos || (end != std::string::npos && equals > end)) {
            if (end == std::string::npos) end = line.size();
            parsed.kind = line.substr(at, end - at);
            at = end;
            continue;
        }
        const std::string key = line.substr(at, equals - at);
        std::string value;
        at = equals + 1;
        if (at < line.size() && line[at] == '"') {
            for (++at; at < line.size() && line[at] != '"'; ++at) {
                if (line[at] == '\\' && at + 1 < line.size()) ++at;
                value += line[at];
            }
            ++at;  // the closing quote
        } else {
            end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
            value = line.substr(at, end - at);
            at = end;
        }
        parsed.fields[key] = value;
    }
    return parsed;
}

std::vector<TraceLine> readTrace(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    std::vector<TraceLine> lines;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line.starts_with("#")) continue;
        lines.push_back(parseTraceLine(line));
    }
    return lines;
}

}  // namespace quorbel::testsupport
