/*
 * Plays a scenario on the simulated board and decides how the run ends. advance is the main loop:
 * each pass looks for a reason to stop, takes a sample that is due, or lets the board run up to
 * the next moment that matters. Events go strictly one after the other: begin_event arms the next
 * one, condition_met tests what it waits for, and apply carries it out and moves on. Serial bytes
 * arrive through byte_sent while the board runs, and the lines built from them satisfy events that
 * wait for log text. finish records the result, and the first one recorded stands.
 */
#include "runner.h"

#include <algorithm>

#include "board_view.h"
#include "debug.h"
#include "duration.h"

namespace simtool {

namespace {

sim::BoardOptions options_of(const Scenario& scenario, const std::string& elf) {
    sim::BoardOptions options;
    options.crystal_starts = scenario.board.crystal_starts;
    // Set only when the scenario gives a value, so that the board's own default holds otherwise.
    if (scenario.board.crystal_startup) options.crystal_startup = *scenario.board.crystal_startup;
    options.image = elf;
    return options;
}

// Joins the texts for messages: a and b become "a", "b" with the quotes included.
std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "\"" : ", \"") + t + "\"";
    return out;
}

}  // namespace

// Refuses what the image cannot do before any virtual time passes. Later code relies on it: start
// calls preset_tick_counter and condition_met uses the display without testing that the image has
// them. The messages begin with file, line and column, as a compiler's do.
void check_for_image(const Scenario& scenario, const ImageProfile& image) {
    if (image.check_setup) image.check_setup(scenario.board, scenario.file);
    if (scenario.board.tick_counter_wraps_in && !image.preset_tick_counter) {
        throw ScenarioError(scenario.file + ":" + std::to_string(scenario.board.tick_counter_line) +
                            ":1: board.tick_counter_wraps_in: the " + image.name +
                            " image's tick counter cannot be set");
    }
    for (const auto& event : scenario.events) {
        if (event.trigger.kind == TriggerKind::Screen && !image.has_display()) {
            throw ScenarioError(scenario.file + ":" + std::to_string(event.line) + ":1: event[" +
                                std::to_string(event.number) + "].when_screen: the " + image.name +
                                " image drives no display");
        }
    }
}

Runner::Runner(const Scenario& scenario, const ImageProfile& image, const std::string& elf)
    : scenario_(scenario), image_(image), board_(options_of(scenario, elf)) {
    // The shipped image's start-up code clears the counter after any preset a
    // tool could write; refused rather than silently never wrapping.
    if (!elf.empty() && scenario_.board.tick_counter_wraps_in) {
        throw ScenarioError(
            scenario_.file + ":" + std::to_string(scenario_.board.tick_counter_line) +
            ":1: board.tick_counter_wraps_in: not with --image, whose start-up code "
            "clears the tick counter");
    }
    check_for_image(scenario_, image_);
    // The listener holds this, so the runner must stay at the same address for as long as the
    // board may send bytes.
    board_.usart1().set_listener([this](const sim::SerialByte& byte) { byte_sent(byte); });
}

// Called from inside the board's run for each byte. The raw listeners hear every byte first; the
// rest happens only when the byte completes a line.
void Runner::byte_sent(const sim::SerialByte& byte) {
    for (const auto& listener : serial_listeners_) listener(byte);
    const rig::Line* done = lines_.feed(byte);
    if (done == nullptr) return;
    // Half the kept lines go at once, so the trimming costs a line's copy in all.
    if (log_.size() >= 2 * kKeptLines) {
        // The log thus holds between kKeptLines and twice that many lines once it has filled, and
        // log_dropped_ plus its size remains the number of lines seen so far.
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(kKeptLines));
        log_dropped_ += kKeptLines;
    }
    log_.push_back({done->start, done->bare()});
    const LogLine& line = log_.back();
    // One line may satisfy several awaited texts, and the texts may arrive on different lines in
    // any order. The event's condition is met once none is left.
    std::erase_if(pending_, [&](const std::string& text) {
        return line.text.find(text) != std::string::npos;
    });
    for (const auto& listener : line_listeners_) listener(line);
}

// Returns true only if done came to hold with the health check intact. An empty done means running
// for the whole timeout, and the answer is then false.
bool Runner::run_board_until(const std::function<bool()>& done, sim::Duration timeout) {
    if (!healthy_) {
        if (!done) {
            board_.run_for(timeout);
            return false;
        }
        return board_.run_until(done, timeout);
    }
    const bool met = board_.run_until(
        [&] {
            // The health check goes first and its failure is kept in broken_, so a run that breaks
            // at the very moment its condition is met still fails. advance turns the flag into the
            // result.
            if (!healthy_()) broken_ = true;
            // Calling an empty std::function throws, hence the test before the call.
            return broken_ || (done && done());
        },
        timeout);
    return met && !broken_;
}

// Runs once, from the first advance. The board may run for up to two virtual seconds in here, so
// an event due within that time is applied late, as soon as the loop begins.
void Runner::start() {
    started_ = true;
    if (scenario_.board.tick_counter_wraps_in)
        image_.preset_tick_counter(board_, *scenario_.board.tick_counter_wraps_in);
    for (int bay = 0; bay < 2; ++bay) board_.bay(bay).set_ambient_c(scenario_.board.ambient_c);
    // Read before noise is set or cells go in, because these are the levels that ReleaseVoltage
    // puts back later.
    for (std::size_t i = 0; i < kAnalogPins.size(); ++i)
        power_on_volts_[i] = power_on_volts(board_, kAnalogPins[i]);
    if (scenario_.board.noise) set_noise(board_, *scenario_.board.noise);
    for (int bay = 0; bay < 2; ++bay)
        if (scenario_.cells[bay]) insert_cell(board_, bay, *scenario_.cells[bay]);
    if (image_.defaults_written && image_.apply_setup) {
        // The image writes its defaults within its first milliseconds; the
        // scenario's settings replace them before anything reads them.
        run_board_until([this] { return image_.defaults_written(board_); },
                        std::chrono::seconds(2));
        // Nothing is reported here: advance looks at the fault right after start and ends the run
        // with it.
        if (board_.fault()) return;
        image_.apply_setup(board_, scenario_.board);
    }
}

// Called once for each event, when it becomes the next one. Whatever it waits for is counted from
// this moment: a log line printed earlier does not satisfy it.
void Runner::begin_event() {
    event_begun_ = true;
    const Event& event = scenario_.events[next_event_];
    const sim::Duration now = board_.now();
    switch (event.trigger.kind) {
        case TriggerKind::At: event_due_ = event.trigger.time; break;
        // Counted from when the previous event was really applied, not from when it was due:
        // applied at 10 s, a delay of 5 s makes this one due at 15 s.
        case TriggerKind::After: event_due_ = last_event_time_ + event.trigger.time; break;
        case TriggerKind::Log:
            pending_ = event.trigger.texts;
            wait_deadline_ = event.trigger.within ? now + *event.trigger.within : scenario_.timeout;
            break;
        case TriggerKind::Screen:
            // A count the display does not reach, so the first test reads the screen even if
            // nothing changes after this point.
            screen_seen_ = ~0ull;
            screen_matches_ = false;
            wait_deadline_ = event.trigger.within ? now + *event.trigger.within : scenario_.timeout;
            break;
        case TriggerKind::Scans:
            // The trigger's number is relative: 10 scans awaited when the keypad has made 120 are
            // due at scan 130.
            scans_due_ = board_.keypad().scans() + event.trigger.scans;
            wait_deadline_ = event.trigger.within ? now + *event.trigger.within : scenario_.timeout;
            break;
    }
    // A limit of the event's own cannot outlast the run: 30 s granted at 100 s end at 130 s, or at
    // the scenario's timeout if that is sooner.
    wait_deadline_ = std::min(wait_deadline_, scenario_.timeout);
}

// Valid only for an event that has begun and waits for log text, scans or the screen; advance
// handles the timed ones by itself. It also serves as the board's stop condition and may be called
// very often, so it has to stay cheap.
bool Runner::condition_met() {
    const Event& event = scenario_.events[next_event_];
    if (event.trigger.kind == TriggerKind::Log) return pending_.empty();
    if (event.trigger.kind == TriggerKind::Scans) return board_.keypad().scans() >= scans_due_;
    // The screen is read again only after the display changed.
    const std::uint64_t changes = image_.display->changes(board_);
    if (changes != screen_seen_) {
        screen_seen_ = changes;
        const std::string text = image_.display->text(board_);
        // All the texts must be on the screen at the same time, unlike log texts, which may come
        // one by one.
        screen_matches_ =
            std::all_of(event.trigger.texts.begin(), event.trigger.texts.end(),
                        [&](const std::string& t) { return text.find(t) != std::string::npos; });
    }
    return screen_matches_;
}

// Gives "" once there is a result, so a message that uses it has to be put together before finish
// records one.
std::string Runner::waiting_for() const {
    if (finished() || next_event_ >= scenario_.events.size()) return "";
    const Event& event = scenario_.events[next_event_];
    switch (event.trigger.kind) {
        case TriggerKind::At:
            return "event " + std::to_string(event.number) + " at " + stamp(event.trigger.time);
        case TriggerKind::After:
            // Before the event has begun its due time is not known, so the bare delay is shown
            // instead.
            return "event " + std::to_string(event.number) + " at " +
                   stamp(event_begun_ ? event_due_ : event.trigger.time);
        case TriggerKind::Log:
            // While the wait lasts, only the texts still missing are named; an event not yet begun
            // shows its full list.
            return "log line " + quoted_list(pending_.empty() ? event.trigger.texts : pending_);
        case TriggerKind::Screen: return "screen text " + quoted_list(event.trigger.texts);
        case TriggerKind::Scans:
            return std::to_string(event.trigger.scans) + " keypad scans (scan " +
                   std::to_string(event_begun_ ? scans_due_ : event.trigger.scans) + ")";
    }
    return "";
}

void Runner::act(const Action& action) {
    const sim::Duration now = board_.now();
    switch (action.kind) {
        case ActionKind::Tap: {
            // Taps never overlap, as a finger presses one key after the other: a
            // tap begins once the previous one has been up for a key scan or two,
            // or the keypad would see one long press.
            const sim::Duration from = std::max(now, keys_free_at_);
            keys_free_at_ = from + action.length + std::chrono::milliseconds(100);
            board_.keypad().hold(action.key, from, from + action.length);
            break;
        }
        case ActionKind::Hold: board_.keypad().hold(action.key, now, now + action.length); break;
        case ActionKind::Press: board_.keypad().press(action.key); break;
        case ActionKind::Release: board_.keypad().release(action.key); break;
        case ActionKind::ReleaseAll: board_.keypad().release_all(); break;
        case ActionKind::ReleaseVoltage: {
            // The pin's position in kAnalogPins is also its index in power_on_volts_, so the pin
            // must be one of that list.
            const auto pin = std::find(kAnalogPins.begin(), kAnalogPins.end(), action.pin);
            release_input_voltage(
                board_, action.pin,
                power_on_volts_[static_cast<std::size_t>(pin - kAnalogPins.begin())]);
            break;
        }
        case ActionKind::Noise: set_input_noise(board_, action.pin, action.noise); break;
        case ActionKind::Insert: insert_cell(board_, action.bay, action.cell); break;
        case ActionKind::Remove: remove_cell(board_, action.bay); break;
        case ActionKind::SetVoltage: set_input_voltage(board_, action.pin, action.volts); break;
        case ActionKind::Reset: board_.reset(); break;
        case ActionKind::PowerCycle: board_.power_cycle(action.length); break;
        // Neither touches the board: apply has told the listeners of a note, and it ends the run
        // itself for an end.
        case ActionKind::Note:
        case ActionKind::End: break;
    }
}

// Moves on to the next event before telling the listeners or acting, so a listener that asks what
// the run waits for hears of the following event. The listeners are told even of an event that
// then fails.
void Runner::apply(const Event& event) {
    const sim::Duration now = board_.now();
    last_event_time_ = now;
    ++next_event_;
    event_begun_ = false;
    for (const auto& listener : event_listeners_) listener(event, now);
    if (event.action.kind == ActionKind::End) {
        std::string how = event.describe();
        if (event.trigger.kind == TriggerKind::Log)
            how += ", log line " + quoted_list(event.trigger.texts);
        if (event.trigger.kind == TriggerKind::Screen)
            how += ", screen text " + quoted_list(event.trigger.texts);
        finish(true, "ended by " + how + " at " + stamp(now));
        return;
    }
    // A cell in the wrong place means the scenario and the board disagree, so the run fails here
    // instead of carrying on with a bay that is not as the scenario assumes.
    if (event.action.kind == ActionKind::Insert && bay_occupied(board_, event.action.bay)) {
        finish(false, event.describe() + ": bay " + std::to_string(event.action.bay) +
                          " already holds a cell");
        return;
    }
    if (event.action.kind == ActionKind::Remove && !bay_occupied(board_, event.action.bay)) {
        finish(false, event.describe() + ": bay " + std::to_string(event.action.bay) +
                          " holds no cell to remove");
        return;
    }
    act(event.action);
}

void Runner::sample() {
    for (const auto& listener : sample_listeners_) listener(board_.now());
    // Every thousand samples (some 45 s at the usual trace period): the records
    // of that long stay small at any rate of pin changes the image makes.
    if (bound_records_ && ++samples_ % 1000 == 0) {
        board_.forget_history();
        board_.usart1().forget_bytes();
    }
}

void Runner::finish(bool ok, const std::string& reason) {
    // Later calls change nothing, so the reason kept is the one that ended the run first.
    if (result_) return;
    // One more sample at the moment of the end, whatever the trace period, so the listeners see
    // the final state. It is taken before the result exists.
    sample();
    result_ = RunResult{ok, reason, board_.now()};
}

// A deliberate stop counts as a success, whereas an interruption noticed by advance counts as a
// failure.
void Runner::stop(const std::string& reason) { finish(true, reason); }

// Runs on to the virtual time until, or to the end of the run, and returns true while the run can
// still go on. Every pass repeats the checks from the top, so a fault or a failed check is noticed
// before the next event is applied.
bool Runner::advance(sim::Duration until) {
    if (!started_) start();
    while (!result_) {
        if (broken_) {
            finish(false, "a check kept throughout the run failed at " + stamp(board_.now()));
            break;
        }
        if (interrupted_ && interrupted_()) {
            finish(false, "interrupted at " + stamp(board_.now()));
            break;
        }
        if (board_.fault()) {
            const std::string& fault = *board_.fault();
            // A run ended from the debugger keeps its own wording, as the image did not fault.
            finish(false, fault.starts_with(sim::kEndedByDebugger) ? fault
                                                                   : "the image faulted: " + fault);
            break;
        }
        sim::Duration now = board_.now();
        // Samples go before the test of until, so one due at exactly that time is still taken in
        // this call. If several periods have passed, a single sample stands for them: with a
        // period of 50 ms, one due at 0 but taken at 120 ms sets the next to 150 ms. The period
        // must be above zero.
        if (now >= next_sample_) {
            sample();
            while (next_sample_ <= now) next_sample_ += scenario_.trace_period;
            continue;
        }
        // A timed event due at exactly this time is left for the next call.
        if (now >= until) break;
        if (now >= scenario_.timeout) {
            finish(false, "the run reached its timeout of " + stamp(scenario_.timeout) +
                              " waiting for " + waiting_for());
            break;
        }
        // None of the three has been reached yet, so the board is given a time above zero to run,
        // and it does not run past a sample.
        sim::Duration stop = std::min({until, next_sample_, scenario_.timeout});
        if (next_event_ >= scenario_.events.size()) {
            run_board_until({}, stop - now);
            continue;
        }
        if (!event_begun_) begin_event();
        const Event& event = scenario_.events[next_event_];
        if (event.trigger.kind == TriggerKind::At || event.trigger.kind == TriggerKind::After) {
            // After an event the loop starts over without running the board, so several events due
            // at the same time are applied at the same virtual time, in their order.
            if (now >= event_due_) {
                apply(event);
                continue;
            }
            run_board_until({}, std::min(stop, event_due_) - now);
            continue;
        }
        // Tested before the deadline, so a condition met just as time runs out still counts. It
        // may also hold at once, when the screen already shows the text.
        if (condition_met()) {
            apply(event);
            continue;
        }
        if (now >= wait_deadline_) {
            finish(false, event.describe() + " waited in vain for " + waiting_for() + " until " +
                              stamp(now));
            break;
        }
        stop = std::min(stop, wait_deadline_);
        // Applied straight away, at the moment the condition came true. If the board stopped for a
        // sample, a deadline or a failed check instead, the next pass deals with it.
        if (run_board_until([this] { return condition_met(); }, stop - now)) apply(event);
    }
    return !result_;
}

}  // namespace simtool
