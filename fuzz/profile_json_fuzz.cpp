// profileFromJson over arbitrary bytes: profiles come from colleagues and other stations. Whatever the
// text, it loads or is refused with a message, nothing escapes; a profile that loads is whole: its
// saved form loads back to the same registers and values, and every value is one its register's type
// can hold (whether it may be written is checked only when it is written).
#include "profiles/profile.h"
#include "fuzz_check.h"

#include <QByteArray>

#include <cmath>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    const ProfileParse parsed = profileFromJson(text);
    if (!parsed.profile) {
        FUZZ_CHECK(!parsed.error.isEmpty());
        return 0;
    }
    FUZZ_CHECK(parsed.error.isEmpty());
    const Profile& p = *parsed.profile;
    for (const ProfileValue& v : p.values) {
        FUZZ_CHECK(std::isfinite(v.value));
        FUZZ_CHECK(!v.reg.name.isEmpty());
        // writeRefusal must answer for any loaded value without failing.
        (void)writeRefusal(v.reg, v.value);
    }
    const ProfileParse again = profileFromJson(profileToJson(p));
    FUZZ_CHECK(again.profile.has_value());
    FUZZ_CHECK(again.profile->values.size() == p.values.size());
    for (std::size_t i = 0; i < p.values.size(); ++i) {
        FUZZ_CHECK(again.profile->values[i].reg.name == p.values[i].reg.name);
        FUZZ_CHECK(sameDeviceValue(p.values[i].reg.type, again.profile->values[i].value, p.values[i].value));
    }
    FUZZ_CHECK(again.profile->missing == p.missing);
    return 0;
}
