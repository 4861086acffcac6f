// parseTvdata over arbitrary text: a data file a user opens may come from another program, another
// version or a damaged disk. Nothing may escape or crash; what is read keeps the reader's promises: every
// series has as many times as values and rounds, its times never run backwards, every skipped line is
// named, and each configuration entry names a line that exists.
#include "models/tvdata_reader.h"
#include "fuzz_check.h"

#include <QString>

#include <cmath>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const TvdataContent content = parseTvdata(text);
    const qsizetype lines = text.count(u'\n') + 1;
    for (const TvdataSeries& s : content.series) {
        FUZZ_CHECK(!s.name.isEmpty());
        FUZZ_CHECK(s.index.size() == s.value.size());
        FUZZ_CHECK(s.seconds.size() == s.value.size());
        for (std::size_t i = 1; i < s.index.size(); ++i) {
            FUZZ_CHECK(s.index[i] >= s.index[i - 1]);
            // NaN times cannot be ordered; every other time goes on along the file.
            if (s.seconds[i] == s.seconds[i] && s.seconds[i - 1] == s.seconds[i - 1])
                FUZZ_CHECK(s.seconds[i] >= s.seconds[i - 1] || std::isinf(s.seconds[i - 1]));
        }
    }
    for (const TvdataConfigEntry& e : content.config) FUZZ_CHECK(e.line >= 1 && e.line <= lines);
    FUZZ_CHECK(qsizetype(content.problems.size()) <= lines);
    for (const QString& p : content.problems) FUZZ_CHECK(p.startsWith(QStringLiteral("第 ")));
    return 0;
}
