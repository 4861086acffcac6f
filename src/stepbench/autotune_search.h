#pragma once

// The auto-tune's search, without a display and without the link: given what each trial measured, the
// next gains to try. It knows nothing of how a device scales its gains: the model it fits carries the
// scale in its gain, and its steps are ratios of the gains in effect, so a loop whose P is 0.003 and one
// whose P is 300 are searched alike.
//
// The method, in the order of the trials:
// 1. The original, as the device holds it. A loop that does not answer its set-point is refused there.
// 2. An original that oscillates (cut by the safe envelope, or ringing beyond the limit without
//    settling) is calmed first: P and I halved together after a trial that swung out of the safe
//    envelope, I alone after one that still rings within it, down to the lower bound, until a trial no
//    longer swings. Stronger gains come only after that.
// 3. A model: a first-order lag with a dead time behind the PID in effect, fitted to every settled answer
//    so far (refitted after each trial). The first proposal from it keeps a robustness margin: the
//    controller gain τ/(k(τc+θ)) with τc = θ and the integral time min(τ, 4(τc+θ)).
// 4. Refinement: the gains the model, corrected near each measured trial by what that trial showed it
//    missed, predicts to settle fastest within the overshoot limit, inside a trust region around the
//    best so far (the corrected model there predicts no more than the limit, so no trial overshoots far),
//    until the model expects no clear gain.
// 5. The best candidate measured once more and judged by the worse of its two answers, so noise cannot
//    crown a lucky trial.
// Without a model (no answer a linear loop explains) the search falls back to a compass search in
// log-gain space from the best gains so far. Every proposal is clamped to the bounds; gains already
// measured are not measured again except for the confirmation; the same measurements always lead to
// the same proposals.
//
// Offsets: when the start hold shows the loop resting away from its start value (a sensor's zero
// offset), a trial is judged relative to where it rests, so an offset does not make a settled answer
// unsettled nor an answer that never reaches the band settled.

#include "stepbench/step_metrics.h"

#include <QString>

#include <array>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace autotune {

// P, I and D, as the device holds them.
using Gains = std::array<double, 3>;
enum GainIndex { kP = 0, kI = 1, kD = 2 };

// The largest gain the search ever proposes, whatever the bounds asked for: beyond it a loop of any
// device we know is only noise amplification.
inline constexpr double kGainCeiling = 1000.0;

struct Settings {
    double maxOvershoot = 5.0;  // %, the most a response may pass its target and still count
    bool searchD = false;       // P and I are always searched
    double lowFactor = 0.2;     // bounds as multiples of the gains in effect
    double highFactor = 5.0;
    int maxTrials = 12;        // including the first measurement of the original and the confirmation
    double timeBudget = 90.0;  // s
};

struct Bounds {
    Gains low{};
    Gains high{};
    bool contains(const Gains& g) const;
};
// The bounds a run searches within: lowFactor..highFactor times the original, within 0..kGainCeiling.
// A gain that is 0 in effect stays 0 (a ratio of 0 is 0), and so does D unless it is searched.
Bounds boundsAround(const Gains& original, const Settings& settings);

// What one trial measured, as far as the judge cares.
struct Outcome {
    std::optional<double> settlingTime;  // s, ±2 % band; none when it did not settle within the hold
    double overshoot = 0.0;              // %
    double iae = 0.0;
    bool cut = false;  // cut short by the safety envelope
};
Outcome outcomeOf(const step::StepMetrics& metrics, bool cut);

// How good an outcome is, in the judge's order: a settled response within the overshoot limit first
// (shortest settling time), then a settled one beyond the limit (least overshoot), then the rest (least
// IAE). IAE breaks ties: settling times within kTieShare of each other count as equal.
struct Score {
    enum Grade { Good = 0, Overshoots = 1, Unsettled = 2 };
    Grade grade = Unsettled;
    double primary = 0.0;
    double iae = 0.0;
};
inline constexpr double kTieShare = 0.03;
Score judge(const Outcome& outcome, double maxOvershoot);
// True when `a` is better than `b` (not when they tie).
bool better(const Score& a, const Score& b);
// The worse of two scores: what a repeated trial counts as.
Score worse(const Score& a, const Score& b);

// A trial's answer, for the model and the judge: the samples of the step from `from` to `to`, and of the
// start hold before it (where the loop rested; may be empty).
struct Response {
    std::span<const step::Sample> samples;
    double from = 0.0;
    double to = 0.0;
    std::span<const step::Sample> startHold = {};
};

// A first-order lag with a dead time, in the loop with a PID on the raw error (no limits): the model the
// search fits. `gain` is in value units per unit of controller output, so it carries the device's gain
// scale, whatever it is.
// The controller's output cannot go below what holds the lag at 0, and it follows at most `rate` per
// second (a valve's drive), which a strong P meets at every step.
struct LoopModel {
    double gain = 1.0;
    double timeConstant = 1.0;                              // s
    double deadTime = 0.0;                                  // s
    double rate = std::numeric_limits<double>::infinity();  // controller output units per second
};
// The model's answer to a step, sampled at the given times.
std::vector<double> simulate(const LoopModel& model, const Gains& gains, double from, double to,
                             std::span<const double> times);
// The model that fits the answer best (least squares), or none when nothing fits within a tenth of the
// step (RMS).
std::optional<LoopModel> fitLoop(const Gains& gains, const Response& response);

// A measured answer kept for fitting: the gains it was measured with and its samples, from and to
// already moved to where the loop rests.
struct Answer {
    Gains gains{};
    std::vector<step::Sample> samples;
    double from = 0.0;
    double to = 0.0;
};
// The model that fits all the answers together best; `start` (a model fitted before) spares the coarse
// grid. None when nothing fits within a tenth of the step (RMS).
std::optional<LoopModel> fitLoops(std::span<const Answer> answers, std::optional<LoopModel> start = {});

// What a model predicts for gains: the judge's figures of its answer over `hold` seconds.
Outcome predict(const LoopModel& model, const Gains& gains, double from, double to, double hold);
// The gains a model proposes with a robustness margin (τc = θ), clamped to the bounds; D is kept.
Gains marginRule(const LoopModel& model, const Gains& centre, const Bounds& bounds);

// One measured point of the search.
struct Trial {
    Gains gains{};
    Outcome outcome;
    bool repeat = false;  // the confirmation of gains measured before
};

class Search {
  public:
    Search(Gains original, Settings settings);

    const Gains& original() const { return m_original; }
    const Bounds& bounds() const { return m_bounds; }
    const Settings& settings() const { return m_settings; }

    // The gains to try next, or none when the search is over. `trialsLeft`: how many trials the caller can
    // still make (the trial limit and the time budget). The first proposal is always the original.
    std::optional<Gains> propose(int trialsLeft);
    // What the last proposal measured.
    void report(const Outcome& outcome, const Response& response = {});
    // The model fitted from the original's answer, when one fitted.
    const std::optional<LoopModel>& model() const { return m_model; }
    bool finished() const { return m_finished; }

    const std::vector<Trial>& trials() const { return m_trials; }
    // The best gains so far and their score (the original before anything beat it).
    Gains bestGains() const;
    Score bestScore() const;
    // The zero offset of the loop's readings the trials showed (0 until one came to rest on both sides
    // of its step alike); every trial is judged relative to it.
    double offset() const { return m_offset; }
    // Why the search refused the loop (it did not answer its set-point); empty when it did not.
    const QString& refusal() const { return m_refusal; }
    // The gains to put in when a trial leaves the safe envelope: the gentlest gains that settled, else
    // the original when its answer did not oscillate, else the lower bound; never the gains being
    // measured now.
    Gains lastGood() const;
    // The result once finished: the confirmed best, or the original when nothing beat it. A candidate
    // counts only when the worse of its two answers still beats the original's answer.
    bool improved() const;
    // Index into trials() of the original's and the best's (first) measurement.
    int originalTrial() const { return 0; }
    int bestTrial() const;

  private:
    enum class Phase { Original, Calming, Model, Compass, Confirming };
    struct Point {
        Gains gains{};
        std::vector<int> trials;  // indices into m_trials
        Score score;              // the worse of its answers
    };
    int pointOf(const Gains& g) const;
    int addPoint(const Gains& g);
    Gains neighbour(int direction, double step) const;
    std::vector<int> directions() const;
    // The next untried neighbour of the centre, moving on through the poll; none when the poll is spent.
    std::optional<Gains> nextExploration();
    std::optional<Gains> nextConfirmation();
    bool closeCallForOriginal() const;
    std::optional<Gains> nextCalming();
    std::optional<Gains> nextFromModel();
    std::optional<Gains> propose(std::optional<Gains> g);
    // What a trial measured, kept so that it can be judged anew once the loop's zero offset is known.
    struct Measurement {
        Outcome measured;
        std::vector<step::Sample> samples;
        std::vector<step::Sample> startHold;
        double from = 0.0, to = 0.0;
    };
    Outcome judgedOutcome(const Measurement& m) const;
    std::optional<Answer> answerOf(int trial) const;
    void rejudge();
    void learn(int trial);
    // Notes the zero offset a trial showed; true when the search's offset moved.
    bool noteOffset(const Measurement& m);
    bool settledAnywhere() const;
    int incumbent() const;
    bool beatsOriginal(int point) const;
    int bestPoint() const;

    Gains m_original;
    Settings m_settings;
    Bounds m_bounds;
    std::vector<Trial> m_trials;
    std::vector<Point> m_points;
    std::optional<int> m_pending;  // the point the last proposal measures
    int m_centre = 0;              // the incumbent point
    double m_step = 0.0;           // natural log of the factor
    int m_direction = 0;           // position in the poll
    std::optional<int> m_pushing;  // a direction that just improved, tried again first
    Phase m_phase = Phase::Original;
    bool m_confirming = false;
    std::vector<int> m_confirmed;  // points measured twice
    bool m_finished = false;
    std::optional<LoopModel> m_model;
    std::vector<Answer> m_answers;  // settled answers, for the model
    int m_modelTrials = 0;          // proposals made from the model
    QString m_refusal;
    std::vector<Measurement> m_measurements;  // one per trial
    std::vector<double> m_offsets;            // the zero offsets trials showed
    double m_offset = 0.0;                    // the loop's zero offset, their median
    double m_hold = 0.0;
    double m_from = 0.0, m_to = 0.0;
};

// A gain as a table shows it, and the search's words for a log line ("P=3.0 I=1.5 D=0.0").
QString gainText(double v);
QString gainsText(const Gains& g);

}  // namespace autotune
