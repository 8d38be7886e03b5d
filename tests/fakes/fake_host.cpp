#include "tests/fakes/fake_host.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace fake {

namespace {

struct State {
    Answers answers;
    std::vector<Call> calls;
};

State& Current() {
    static State state;
    return state;
}

}  // namespace

std::vector<SyslogLine>& MutableSyslogLines();

Answers::Answers() {
    link.SetId("link-1");
    link.SetOwner("owner");
    link.SetFilePath("/photos");
}

std::ostream& operator<<(std::ostream& out, const Call& call) {
    out << call.name << "(";
    for (size_t i = 0; i < call.args.size(); ++i) {
        out << (i == 0 ? "" : ", ") << '"' << call.args[i] << '"';
    }
    return out << ")";
}

std::ostream& operator<<(std::ostream& out, const SyslogLine& line) {
    return out << "priority " << line.priority << ", format \"" << line.format << "\": " << line.text;
}

std::string LoggedAt(const char* source, int line) {
    return std::string(source) + ":" + std::to_string(line);
}

Answers& Script() {
    return Current().answers;
}

void Reset() {
    Current() = State{};
    MutableSyslogLines().clear();
}

void Record(std::string name, std::vector<std::string> args) {
    Current().calls.push_back(Call{std::move(name), std::move(args)});
}

const std::vector<Call>& Calls() {
    return Current().calls;
}

std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const Call& call : Current().calls) {
        names.push_back(call.name);
    }
    return names;
}

std::vector<Call> CallsTo(const std::string& name) {
    std::vector<Call> matching;
    for (const Call& call : Current().calls) {
        if (call.name == name) {
            matching.push_back(call);
        }
    }
    return matching;
}

const std::vector<SyslogLine>& SyslogLines() {
    return MutableSyslogLines();
}

std::string Text(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace fake

namespace fake {

Json::Value JsonOf(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) {
        abort();
    }
    return value;
}

}  // namespace fake
