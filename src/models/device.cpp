// Placeholder bodies so the window and pages link while the device link is being built.
#include "models/device.h"

#include "models/log_notifier.h"

SerialModel::SerialModel(QObject* parent) : QObject(parent) {}
SerialModel::~SerialModel() = default;
void SerialModel::refreshPort() {}
void SerialModel::open() { emit portStateChanged(); }
void SerialModel::close() { emit portStateChanged(); }
DeviceComBuffPtr SerialModel::readRegister(const RegisterPtr&) { return nullptr; }
void SerialModel::writeRegister(const RegisterPtr&) {}
Task<bool> SerialModel::asyncReadRegister(RegisterPtr) { co_return false; }
Task<bool> SerialModel::asyncWriteRegister(RegisterPtr) { co_return false; }
void SerialModel::startRecord(const QString&) { m_isRecording = true; }
void SerialModel::stopRecord() { m_isRecording = false; }
QString SerialModel::proposedRecordFileName(const QDateTime&) { return QStringLiteral("data.tvdata"); }
void SerialModel::pollTick() {}
void SerialModel::dispose() {}
