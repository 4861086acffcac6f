#pragma once

// One recipe on one device: identity and error code read, each step in order (a function per step
// kind, so the pneumatic checks plug theirs in), the record saved after every step, then the JUnit
// file and the certificate. Every request goes to the device the run started on (its port and address),
// whatever is chosen later. The window and flowdeck-cli both run this.

#include "models/device.h"
#include "models/task.h"
#include "station/recipe.h"
#include "station/test_record.h"

#include <functional>
#include <memory>

namespace station {

// What the caller can do with a running recipe: stop it (Ctrl-C, the window's 停止) and hear each step.
struct RunControl {
    bool cancelRequested = false;
    std::function<void()> onCancel;  // set by the step running now (a step test stops its run)
    std::function<void(int index, const QString& name)> onStepStarted;
    std::function<void(int index, const StepOutcome& outcome)> onStepFinished;
    void cancel() {
        cancelRequested = true;
        if (onCancel)
            onCancel();
    }
};
using RunControlPtr = std::shared_ptr<RunControl>;

struct RunSetup {
    SerialModel* link = nullptr;
    SerialModel::DeviceRef device;
    std::shared_ptr<const Recipe> recipe;  // kept alive by the run
    QString serial;                        // empty: read from the recipe's serialRegister
    QString operatorName;
    QString stationId;
    QString folder;       // where the record goes
    QString tool;         // "Flowdeck 0.1"
    QString portProblem;  // why the port did not open, when it did not (the record's reason)
};

struct RunResult {
    TestRecord record;
    QString recordPath;
    QString junitPath;
    QString certificatePath;
    QString fileError;   // a file that could not be written (the outcome is then at least ERROR)
    QString failedStep;  // the first step that did not pass
};

Task<RunResult> runRecipe(RunSetup setup, RunControlPtr control);

// What a step function sees.
struct StepContext {
    SerialModel& link;
    SerialModel::DeviceRef device;
    const Recipe& recipe;
    const RecipeStep& step;
    int index = 0;
    RunControlPtr control;
    TestRecord& record;
    const RecordFiles& files;
    // Values to put back if the run is stopped (what apply changed): name → the device's value before.
    std::vector<ProfileValue>& undo;
};
using StepFunction = std::function<Task<StepOutcome>(StepContext&)>;
// The function a step kind runs: the leak test, zero check and calibration verify are the checks' own
// (src/checks/check_steps.h); a caller may put another in its place.
void setStepFunction(StepKind kind, StepFunction function);

// A step function's outcome: begun now, ended with an outcome and its reason, or judged by its
// measurements (FAIL naming the first that failed, else PASS).
StepOutcome begun(const StepContext& c);
StepOutcome ended(StepOutcome s, Outcome outcome, const QString& reason = {});
StepOutcome judged(StepOutcome s);
StepFunction stepFunction(StepKind kind);

// One register of one device: read (its value, or none when unanswered or refused) and write.
Task<std::optional<double>> readOn(SerialModel& link, SerialModel::DeviceRef device, ProfileRegister reg);
Task<bool> writeOn(SerialModel& link, SerialModel::DeviceRef device, ProfileRegister reg, double value);

}  // namespace station
