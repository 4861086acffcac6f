// fromJson over arbitrary text: the stored register lists come from a per-user store that other programs
// and older versions write too. Text that is not JSON fails in the parser; JSON that is not a register
// fails with RegisterJsonError naming a key; nothing else may escape. A record that is built is whole:
// its stored form reads back to the same record.
#include "models/define_json.h"
#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {


using nlohmann::ordered_json;

void readOne(const ordered_json& element) {
    RegisterPtr reg;
    try {
        reg = fromJson(element);
    } catch (const RegisterJsonError& e) {
        FUZZ_CHECK(!e.key().empty());
        return;
    }
    FUZZ_CHECK(reg != nullptr);
    FUZZ_CHECK(!reg->chartTimeBuff && !reg->chartValueBuff);
    // What is stored reads back unchanged, and the written text is valid JSON again.
    const ordered_json stored = toJson(*reg);
    const std::string text = stored.dump();
    const RegisterPtr again = fromJson(ordered_json::parse(text));
    FUZZ_CHECK(toJson(*again) == stored);
    FUZZ_CHECK(again->name == reg->name && again->address == reg->address &&
               again->registerType == reg->registerType && again->dataType == reg->dataType);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ordered_json document;
    try {
        document = ordered_json::parse(data, data + size);
    } catch (const ordered_json::exception&) {
        return 0;  // not JSON: the parser says so
    }
    if (document.is_array()) {
        for (const auto& element : document) readOne(element);
    } else {
        readOne(document);
    }
    return 0;
}
