// fromJsonLine over arbitrary text: the step journal is a file in the user's data folder that other
// versions write, and a line may be cut or damaged. A line is either read or refused with a reason;
// nothing else may escape. A run that is read writes back to a line that reads to the same run.
#include "stepbench/step_journal.h"
#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    QString why;
    const std::optional<step::StepRunRecord> run = step::fromJsonLine(line, &why);
    if (!run) {
        FUZZ_CHECK(!why.isEmpty());
        return 0;
    }
    const std::string written = step::toJsonLine(*run);
    QString again;
    const std::optional<step::StepRunRecord> reread = step::fromJsonLine(written, &again);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(step::toJsonLine(*reread) == written);
    FUZZ_CHECK(reread->steps.size() == run->steps.size());
    return 0;
}
