/*
 * Checks the register record and its JSON form. A record is built directly or read with fromJson,
 * changed through its public fields, and compared either field by field or as the exact text that
 * toJson dumps. The reading tests start from one complete stored object and alter keys in it, so a
 * result can be traced to the altered key.
 */
#include "models/define_json.h"

#include <gtest/gtest.h>

using nlohmann::ordered_json;

namespace {

// Holds a valid value or an allowed null for each of the twelve keys. Callers get their own copy
// to damage.
ordered_json storedObject() {
    return ordered_json::parse(R"({"name":"柱前压","registerType":"status","address":13,"dataType":"float",
        "data":1.5,"dataBuff":null,"chartIndexBuff":4.0,"displayChart":true,"description":"x",
        "error":false,"updated":true,"iconStates":"changed"})");
}

TEST(RegisterRecord, FourRequiredValuesLeaveEverythingElseAbsent) {
    RegisterInformation reg("地址", RegisterType::Config, 3, DataType::Int);
    // Tests whether the optionals are present, not what they hold: a stored 0.0 or false would
    // fail here too.
    EXPECT_FALSE(reg.data || reg.dataBuff || reg.displayChart || reg.description || reg.iconStates ||
                 reg.chartTimeBuff || reg.chartValueBuff);
    EXPECT_EQ(reg.chartIndexBuff, 0.0);
    EXPECT_FALSE(reg.error);
    EXPECT_FALSE(reg.updated);
}

TEST(RegisterRecord, EnumerationTextForms) {
    EXPECT_EQ(valueName(DataType::Int), "int");
    EXPECT_EQ(valueName(RegisterType::Config), "config");
    EXPECT_EQ(toString(DataType::Int), "DataType.int");
    EXPECT_EQ(toString(RegisterType::Config), "RegisterType.config");
    EXPECT_EQ(toString(StateIconStates::Error), "StateIconStates.error");
    // These are the Modbus read functions: 4 reads input registers, 3 reads holding registers. A
    // float needs two 16-bit registers, hence the count of 2 below.
    EXPECT_EQ(readFunctionCode(RegisterType::Status), 4);
    EXPECT_EQ(readFunctionCode(RegisterType::Config), 3);
    EXPECT_EQ(registerCount(DataType::Int), 1);
    EXPECT_EQ(registerCount(DataType::Float), 2);
    EXPECT_EQ(registerCount(DataType::String), 2);
}

TEST(RegisterRecord, ChartBuffersKeepNewest300InStep) {
    RegisterInformation reg("r", RegisterType::Status, 1, DataType::Float);
    // Samples run from 0 to 300, one more than the limit, so only sample 0 falls out: the front
    // becomes time 1 with value 10, and both buffers must drop it together.
    for (int i = 0; i < 301; ++i) reg.appendChartSample(i, i * 10.0);
    ASSERT_EQ(reg.chartTimeBuff->size(), 300u);
    ASSERT_EQ(reg.chartValueBuff->size(), 300u);
    EXPECT_EQ(reg.chartTimeBuff->front(), 1.0);
    EXPECT_EQ(reg.chartValueBuff->front(), 10.0);
    EXPECT_EQ(reg.chartTimeBuff->back(), 300.0);
}

TEST(RegisterJson, BareRecordWritesTwelveKeysInOrderWithNullsAndReals) {
    RegisterInformation reg("地址", RegisterType::Config, 3, DataType::Int);
    // Comparing the text pins the key order and the 0.0 spelling, which a comparison of JSON
    // values could let through.
    EXPECT_EQ(toJson(reg).dump(),
              R"({"name":"地址","registerType":"config","address":3,"dataType":"int","data":null,)"
              R"("dataBuff":null,"chartIndexBuff":0.0,"displayChart":null,"description":null,)"
              R"("error":false,"updated":false,"iconStates":null})");
}

TEST(RegisterJson, WholeDoublesStayReals) {
    RegisterInformation reg("r", RegisterType::Status, 7, DataType::Float, false, std::nullopt, 300.0);
    reg.dataBuff = 0.0;
    auto json = toJson(reg);
    // Dumped because nlohmann treats 300 and 300.0 as equal; only the text shows that the number
    // stayed a real.
    EXPECT_EQ(json["data"].dump(), "300.0");
    EXPECT_EQ(json["dataBuff"].dump(), "0.0");
    EXPECT_EQ(json["address"].dump(), "7");
}

TEST(RegisterJson, RoundTripKeepsEveryStoredField) {
    RegisterInformation reg("吹扫 P", RegisterType::Config, 475, DataType::Float, true,
                            QStringLiteral("说明"), 2.25, false);
    reg.dataBuff = 2.0;
    reg.chartIndexBuff = 12.0;
    reg.updated = true;
    reg.iconStates = StateIconStates::Error;
    // Gives the record chart buffers, so the last check proves that they are not carried through
    // the JSON.
    reg.appendChartSample(1, 1);

    // Going through text and a new parse also covers the UTF-8 strings and the number spelling.
    auto back = fromJson(ordered_json::parse(toJson(reg).dump()));
    EXPECT_EQ(back->name, reg.name);
    EXPECT_EQ(back->registerType, reg.registerType);
    EXPECT_EQ(back->address, reg.address);
    EXPECT_EQ(back->dataType, reg.dataType);
    EXPECT_EQ(back->data, reg.data);
    EXPECT_EQ(back->dataBuff, reg.dataBuff);
    EXPECT_EQ(back->chartIndexBuff, reg.chartIndexBuff);
    EXPECT_EQ(back->displayChart, reg.displayChart);
    EXPECT_EQ(back->description, reg.description);
    EXPECT_EQ(back->error, reg.error);
    EXPECT_EQ(back->updated, reg.updated);
    EXPECT_EQ(back->iconStates, reg.iconStates);
    EXPECT_FALSE(back->chartTimeBuff || back->chartValueBuff);
}

TEST(RegisterJson, LenientReadingOfOptionalAndNumericKeys) {
    auto object = storedObject();
    // The fraction is cut off, not rounded: 5.9 gives 5.
    object["address"] = 5.9;
    object["data"] = 3;  // an integer becomes a double
    // A missing "error" reads as false, while a missing "updated" is refused in the failure test
    // below.
    object.erase("error");
    object["iconStates"] = nullptr;
    object["unknown"] = "ignored";
    auto reg = fromJson(object);
    EXPECT_EQ(reg->address, 5);
    EXPECT_EQ(reg->data, 3.0);
    EXPECT_FALSE(reg->error);
    EXPECT_FALSE(reg->iconStates);
}

TEST(RegisterJson, FailuresNameTheKey) {
    struct Case {
        const char* key;
        ordered_json value;  // null value with erase=true means the key is removed
        bool erase;
    };
    // Values are not coerced: "13" is no address and 1 is no bool. 1e300 is a number, but far
    // outside any integer range.
    const Case cases[] = {
        {"updated", nullptr, true},         {"chartIndexBuff", nullptr, true},
        {"name", nullptr, false},           {"address", "13", false},
        {"registerType", "holding", false}, {"dataType", "double", false},
        {"iconStates", "dirty", false},     {"updated", 1, false},
        {"displayChart", "yes", false},     {"data", "1.5", false},
        {"address", 1e300, false},          {"description", 7, false},
    };
    for (const auto& c : cases) {
        // A fresh object per case leaves one fault in it, so the key in the error can only be the
        // altered one.
        auto object = storedObject();
        if (c.erase) {
            object.erase(c.key);
        } else {
            object[c.key] = c.value;
        }
        try {
            fromJson(object);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted bad \"" << c.key << "\"";
        } catch (const RegisterJsonError& e) {
            EXPECT_EQ(e.key(), c.key);
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos);
        }
    }
    EXPECT_THROW(fromJson(ordered_json::array()), RegisterJsonError);
}

}  // namespace
