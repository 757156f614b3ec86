#include "charge.h"

#include "ADC.h"
#include "Logic.h"
#include "MENU.h"
#include "PID.h"
#include "PWM.h"
#include "serial.h"
#include "timebase.h"

// Charge method of bay 1 at start-up (para[157]): 0 normal charge, 1 fast charge.
// Nothing at run time edits para[], so the fast charge is chosen when the image is
// built: the CMake cache variable CELLKEEPER_BAY1_CHARGE_METHOD sets this constant,
// and its default keeps the normal charge.
#ifndef BAY1_CHARGE_METHOD
#define BAY1_CHARGE_METHOD 0
#endif

INT16U para[256];
INT16U status[64];
volatile INT32U Bat0_Charge_Time_Count;
volatile INT32U Bat1_Charge_Time_Count;
INT32U BAT_NOR_CHARGE_MAX_TIME;

// Normal-charge current of both bays and discharge setpoint, mA.
#define NORMAL_CHARGE_CURRENT 180
#define DISCHARGE_CURRENT 180
// Bay 1's fast charge: the 10-minute mark, in 500 us ticks after the precharge ended.
#define FAST_CHARGE_MARK 1200000
// Bay 1's fast charge ends on time once it has put in the charge of 6 hours at its
// 720 mA, 4320 mAh (the precharge counted at its quarter of that current; the
// elapsed-charge counter counts milliseconds): every healthy cell of up to
// 3000 mAh reaches the end voltage from empty before it. Counted from acceptance
// alone, the precharge of a large empty cell (over an hour at 180 mA) ate into the
// limit and the charge ended by time with the cell three quarters full.
#define FAST_CHARGE_MAX_TIME 21600000

void InitChargePara(void) {
    para[2] = 1850;  // presence threshold and normal-charge end voltage, mV
    para[4] = 100;   // resistance acceptance limit, mOhm
    para[1] = 400;   // insertion-test probe duty
    para[3] = 500;   // resistance-test load duty
    para[7] = 1100;  // discharge end voltage, mV

    // Counted in milliseconds (ChargeTimeUpdate): 16 hours.
    BAT_NOR_CHARGE_MAX_TIME = 57600000;

    status[3] = 1800;  // reference current, mA
    para[45] = 1200;   // bay 1 fast charge: precharge end voltage, mV
    para[47] = 1800;   // bay 1 fast charge: fast-charge end voltage, mV
    // The fast-charge currents derive from the reference current: a tenth and two
    // fifths of it, truncated as the double-precision products 0.1 and 0.4 times it
    // are for every 16-bit current.
    para[44] = (INT16U)(status[3] / 10);
    para[46] = (INT16U)(status[3] * 2 / 5);

    status[7] = 1;
    status[8] = 0;
    para[38] = 0;
    para[33] = 0;
    status[9] = 1;

    status[27] = 1;
    para[156] = 0;
    para[133] = 0;
    para[157] = BAY1_CHARGE_METHOD;
    status[29] = 1;
}

// The elapsed-charge counters count milliseconds, so BAT_NOR_CHARGE_MAX_TIME is
// 16 hours: a full C/10 charge of the 1800 mAh reference cell at the 180 mA of the
// normal charge (2880 mAh put in, 1.6 times the capacity, which covers the charge
// efficiency of a NiMH or NiCd cell). Counted in 500 us ticks the limit would be
// 8 hours, 1440 mAh: a cell whose voltage never reaches the end voltage would be
// left well short of full.
// Logic calls this on every 5 ms pass. The time comes from SoftTimer, not from
// counting passes, so the counters stay true to time while tests and log lines
// block the main loop: a late pass adds all the time it missed. Half ticks left
// over stay in the mark for the next pass, so nothing is lost to rounding. Both
// counters always advance; the state machines set a bay's counter to 0 when its
// charge starts, so it then holds the time since the cell was accepted.
void ChargeTimeUpdate(void) {
    static INT32U mark;  // SoftTimer up to which time has been counted
    const INT32U ms = (INT32U)(SoftTimer - mark) / 2;
    mark += ms * 2;
    Bat0_Charge_Time_Count = Bat0_Charge_Time_Count + ms;
    Bat1_Charge_Time_Count = Bat1_Charge_Time_Count + ms;
}

// The unloaded reading of a test waits 10 ticks, more than 4.5 ms, after its load
// went off, so that the whole 4 ms filter window sees the cell without load (the
// resistance test's passes and the sense check below).
#define NO_LOAD_SETTLE 10

// ---- Regulation watch -------------------------------------------------------
// A regulated operation closes its loop on the bay's current reading, and ends by
// its voltage reading: a sense input that fails (open, shorted, stuck at any
// value) must not leave the loop driving a current nobody measures, nor the cell
// charged or discharged with nothing to end it. Two rules watch every operation;
// either ends it on the step that finds the fault, with the output off and a line
// that names the sense ("current abnormal", "voltage abnormal").
//
// 1. The duty a sound loop needs is bounded by the stages. The charge stage is
//    the duty times its 5 V supply behind 2 Ohm, so a current I into a cell whose
//    terminals read V takes (V + 2 Ohm x I) / 5 V of the period; the operation
//    ends, at the latest, when V passes its end voltage. The discharge load is
//    2 Ohm switched at the duty, so I out of a cell at V takes 2 Ohm x I / V, and
//    V never reads below the end voltage while it runs. Each operation's ceiling
//    is that need at its worst voltage plus a fifth for the supply's and the
//    resistors' tolerance: the healthiest and the most worn cells settle well
//    under it, a loop whose reading lies low winds up to it. The duty is held
//    there, which bounds the current a lying reading can drive (some 0.7 A into
//    a 1.2 V cell in the normal charge instead of the 1.5 A of 900), and 2 s at
//    the ceiling (time from SoftTimer, so a pass stretched by the other bay's
//    tests counts as it lasts) end the operation as a lost current.
// 2. A reading stuck near the setpoint leaves the loop inside its ceiling and
//    the integral creeping; a voltage reading stuck anywhere in the cell's range
//    looks like a cell. So every 111th step, 5 s of 45 ms passes (counted in
//    steps, not time, so that both cores check on the same step), the step asks
//    both senses to answer a load: a discharge's output off, then twice the
//    charge stage at 900 for 10 ms and off for 5 ms (the filter window is 4 ms),
//    a measurement at the end of each. 900 drives at least 1.1 A into any cell
//    below the 1850 mV end voltage (4.5 V behind 2.3 Ohm at most), so a sound
//    current input reads well over 100 mA more under each load, and a sound
//    voltage input reads the rise over the cell's resistance and contacts, 11 mV
//    and more for the lowest, 10 mOhm, over the two loads; a stuck input reads the
//    same each time. Two checks in a row whose current did not answer end the
//    operation as a lost current, three whose voltage did not as a lost voltage
//    (noise on a cell of a few milliohms can hide one rise): within 10 s and 15 s
//    of the first check after the fault, which comes within 5 s. The loads put
//    some 6 mA on average into the cell; the step's own readings are put back
//    afterwards for the screen, and the operation's duty goes out again.
#define STAGE_HEADROOM(duty) ((duty)*6 / 5)
#define CHARGE_DUTY_NEEDED(mA, end_mV) (((end_mV) + 2 * (mA)) / 5)
#define NORMAL_CHARGE_CEILING STAGE_HEADROOM(CHARGE_DUTY_NEEDED(NORMAL_CHARGE_CURRENT, 1850))
#define PRECHARGE_CEILING STAGE_HEADROOM(CHARGE_DUTY_NEEDED(180, 1800))
#define FAST_CHARGE_CEILING STAGE_HEADROOM(CHARGE_DUTY_NEEDED(720, 1800))
#define DISCHARGE_CEILING STAGE_HEADROOM(2000 * (DISCHARGE_CURRENT + 1) / 1100)
#define LOOP_LOST_TICKS 4000
#define SENSE_CHECK_STEPS 111
#define SENSE_CHECK_LOADS 2
#define SENSE_LOAD_DUTY MAX_INT
#define SENSE_LOAD_TICKS 20
#define SENSE_MIN_LOAD_MA 100
#define CURRENT_MISSES_LIMIT 2
#define VOLTAGE_MISSES_LIMIT 3
LOOP_WATCH loopWatch1;  // bay 0, beside pidData1
LOOP_WATCH loopWatch2;  // bay 1, beside pidData2

// A regulated operation starts from a clean regulator: an integral wound up by
// the bay's last operation (a sense fault, a discharge before a charge) would
// otherwise drive the new one. Its first check of the senses comes 5 s in.
static void StartRegulation(PID_DATA* pid, LOOP_WATCH* watch) {
    pid_Restart(pid);
    watch->high = 0;
    watch->lost = 0;
    watch->current_misses = 0;
    watch->voltage_misses = 0;
    watch->steps = 0;
}

// One controller step as a duty, held at the operation's ceiling and watched
// there.
static INT16U Regulate(INT16S setpoint, INT16S measured, INT16U ceiling, PID_DATA* pid,
                       LOOP_WATCH* watch) {
    INT16U duty = DemandToDuty(pid_Controller(setpoint, measured, pid));
    if (duty >= ceiling) {
        duty = ceiling;
        if (watch->high == 0) {
            watch->high = 1;
            watch->since = SoftTimer;
        } else if ((INT32U)(SoftTimer - watch->since) > LOOP_LOST_TICKS) {
            watch->lost = LOST_CURRENT;
        }
    } else {
        watch->high = 0;
    }
    return duty;
}

// 1 on the step that checks the senses. That step leaves its output as it was
// until the check, which then drives it: a duty written and replaced at once
// would last no time on the host core and a PWM period on the chip.
static INT8U SenseCheckDue(LOOP_WATCH* watch) {
    if (watch->lost != 0 || ++watch->steps < SENSE_CHECK_STEPS) return 0;
    watch->steps = 0;
    return 1;
}

// The check of both senses; `output` is the operation's own output, `duty` what
// it is to drive afterwards, `slot` the bay's voltage slot (its current follows).
static void CheckSenses(reg32* charge, reg32* output, INT8U slot, INT16U duty, LOOP_WATCH* watch) {
    const INT16U step_mV = status[slot];
    const INT16U step_mA = status[slot + 1];
    INT16S rise = 0;
    INT16S answer = 0;
    if (output != charge) *output = 0;
    for (INT8U i = 0; i < SENSE_CHECK_LOADS; i++) {
        *charge = SENSE_LOAD_DUTY;
        SysDelay(SENSE_LOAD_TICKS);
        GetChargeMeasure();
        rise = (INT16S)(rise + status[slot]);
        answer = (INT16S)(answer + status[slot + 1]);
        *charge = 0;
        SysDelay(NO_LOAD_SETTLE);
        GetChargeMeasure();
        rise = (INT16S)(rise - status[slot]);
        answer = (INT16S)(answer - status[slot + 1]);
    }
    *output = duty;
    watch->rise_mV = rise;
    watch->answer_mA = answer;
    watch->voltage_misses = rise > 0 ? 0 : watch->voltage_misses + 1;
    watch->current_misses =
        answer >= SENSE_CHECK_LOADS * SENSE_MIN_LOAD_MA ? 0 : watch->current_misses + 1;
    if (watch->current_misses >= CURRENT_MISSES_LIMIT) {
        watch->lost = LOST_CURRENT;
    } else if (watch->voltage_misses >= VOLTAGE_MISSES_LIMIT) {
        watch->lost = LOST_VOLTAGE;
    }
    status[slot] = step_mV;
    status[slot + 1] = step_mA;
}

// Ends an operation that the watch found without a sound sense: its line, the
// output off; 1 when it did.
static INT8U SenseFault(const LOOP_WATCH* watch, reg32* output, const char* current_line,
                        const char* voltage_line) {
    if (watch->lost == 0) return 0;
    LogPrintf(watch->lost == LOST_CURRENT ? current_line : voltage_line);
    *output = 0;
    return 1;
}

// ---- Probing ----------------------------------------------------------------

// An empty bay lets the probe duty lift its terminals to the presence threshold
// or above; a cell holds them below.
// KEPT-QUIRK(presence-flag-sticks): an empty bay leaves the presence flag set, so
// a later resistance test still loads the bay. Safe: that test now refuses a bay
// whose load draws no current in its first pass.
INT8U Bat0_Insert_Test(void) {
    TIM2->CCR1 = para[1];
    SysDelay(20);
    GetChargeMeasure();
    const INT16U probed = status[0];
    TIM2->CCR1 = 0;
    SysDelay(20);
    if (probed < para[2]) {
        para[33] = 1;
        return 1;
    }
    return 0;
}

INT8U Bat1_Insert_Test(void) {
    TIM2->CCR2 = para[1];
    SysDelay(20);
    GetChargeMeasure();
    const INT16U probed = status[20];
    TIM2->CCR2 = 0;
    SysDelay(20);
    if (probed < para[2]) {
        para[133] = 1;
        return 1;
    }
    return 0;
}

// Eight loaded and unloaded readings: the voltage the load current adds over the
// cell's resistance, in mV, times 1000 over the current in mA gives milliohms.
//
// A measurement refresh filters the last 66 scans of the sample ring, the last
// 4 ms. Read 1 ms after the load went off, three quarters of that window still
// held loaded samples, so the unloaded voltage came out close to the loaded one
// and the resistance at about a quarter of its value: cells of up to some 400 mOhm
// passed the 100 mOhm limit. The unloaded reading therefore waits NO_LOAD_SETTLE.
// Passes add up in 32 bits: eight quotients of a high-resistance cell overflow 16
// bits (a deeply discharged 8.2 Ohm cell wrapped to 68 mOhm and was charged). An
// average that 16 bits cannot hold reads as the largest value, and so does a
// negative one (a voltage that falls under charge current is no resistance);
// both are refused, as the wrapped 16-bit sum refused a negative average before.
// So is an average below 3 mOhm: the load current flowed without moving the
// cell's voltage by more than the readings' quantisation, which is a voltage
// input that does not see the cell (open, at 0 V, stuck at any value), or a
// shorted cell; neither may be charged. The lowest sound cell, 10 mOhm with clean
// contacts, measures 8 or more.
#define RESISTANCE_UNMEASURABLE 0xFFFF
#define RESISTANCE_MIN 3
static INT16U AverageResistance(INT32S sum) {
    const INT32S average = sum / 8;
    if (average < RESISTANCE_MIN || average > 0xFFFF) return RESISTANCE_UNMEASURABLE;
    return (INT16U)average;
}

// A pass whose load current does not read positive has measured nothing (the
// current-sense input is open or stuck): the cell is refused at once, its result
// unmeasurable, rather than taken for a cell of 0 mOhm and charged with no hold
// on its current.
INT8U Bat0_Recharge_Test(void) {
    INT32S Resistance_tmp = 0;
    INT8U i;
    INT16S charge_current_tmp;

    if (para[33] == 0) return 0;
    TIM2->CCR1 = para[3];
    SysDelay(200);
    for (i = 0; i < 8; i++) {
        TIM2->CCR1 = para[3];
        SysDelay(100);
        GetChargeMeasure();
        status[5] = status[0];
        charge_current_tmp = (INT16S)status[1];
        TIM2->CCR1 = 0;
        if (charge_current_tmp <= 0) {
            status[6] = RESISTANCE_UNMEASURABLE;
            return 0;
        }
        SysDelay(NO_LOAD_SETTLE);
        GetChargeMeasure();
        Resistance_tmp += ((INT32S)status[5] - (INT32S)status[0]) * 1000 / charge_current_tmp;
    }
    status[6] = AverageResistance(Resistance_tmp);
    if (status[6] < para[4]) {
        para[38] = 1;
        LogPrintf(" Bat0_Resistance      %4d omh \r\n", status[6]);
        return 1;
    }
    return 0;
}

INT8U Bat1_Recharge_Test(void) {
    INT32S Resistance_tmp = 0;
    INT8U i;
    INT16S charge_current_tmp;

    if (para[133] == 0) return 0;
    TIM2->CCR2 = para[3];
    SysDelay(200);
    for (i = 0; i < 8; i++) {
        TIM2->CCR2 = para[3];
        SysDelay(100);
        GetChargeMeasure();
        status[25] = status[20];
        charge_current_tmp = (INT16S)status[21];
        TIM2->CCR2 = 0;
        if (charge_current_tmp <= 0) {
            status[26] = RESISTANCE_UNMEASURABLE;
            return 0;
        }
        SysDelay(NO_LOAD_SETTLE);
        GetChargeMeasure();
        Resistance_tmp += ((INT32S)status[25] - (INT32S)status[20]) * 1000 / charge_current_tmp;
    }
    status[26] = AverageResistance(Resistance_tmp);
    if (status[26] < para[4]) {
        para[156] = 1;
        LogPrintf(" Bat1_Resistance      %4d omh \r\n", status[26]);
        return 1;
    }
    return 0;
}

// ---- Normal charge ----------------------------------------------------------

// The voltage limit is tested before the time limit, and both before the watch's
// verdict; on the ending call the new demand goes out first and is replaced by 0
// a moment later.
INT8U Bat0_NormalCharge(void) {
    if (para[38] == 0) return 0;
    GetChargeMeasure();
    const INT16U duty = Regulate(NORMAL_CHARGE_CURRENT, (INT16S)status[1], NORMAL_CHARGE_CEILING,
                                 &pidData1, &loopWatch1);
    const INT8U check = SenseCheckDue(&loopWatch1);
    if (check == 0) TIM2->CCR1 = duty;
    if (status[0] > para[2]) {
        LogPrintf(" Battery 0 chargeing over by vol ...\r\n");
        TIM2->CCR1 = 0;
        para[38] = 0;
        return 1;
    }
    if (Bat0_Charge_Time_Count > BAT_NOR_CHARGE_MAX_TIME) {
        LogPrintf(" Battery 0 chargeing over by time ...\r\n");
        TIM2->CCR1 = 0;
        para[38] = 0;
        return 1;
    }
    if (check != 0) CheckSenses(&TIM2->CCR1, &TIM2->CCR1, 0, duty, &loopWatch1);
    if (SenseFault(&loopWatch1, &TIM2->CCR1, " Battery 0 current abnormal ,stop charge ...\r\n",
                   " Battery 0 voltage abnormal ,stop charge ...\r\n") != 0) {
        para[38] = 0;
        return 1;
    }
    return 0;
}

// KEPT-QUIRK(bay1-charge-lines): bay 1's two end lines start without the space
// that every other line has; terminals and scripts that read the log know them so.
INT8U Bat1_NormalCharge(void) {
    if (para[156] == 0) return 0;
    GetChargeMeasure();
    const INT16U duty = Regulate(NORMAL_CHARGE_CURRENT, (INT16S)status[21], NORMAL_CHARGE_CEILING,
                                 &pidData2, &loopWatch2);
    const INT8U check = SenseCheckDue(&loopWatch2);
    if (check == 0) TIM2->CCR2 = duty;
    if (status[20] > para[2]) {
        LogPrintf("Battery 1 chargeing over by vol ...\r\n");
        TIM2->CCR2 = 0;
        para[156] = 0;
        return 1;
    }
    if (Bat1_Charge_Time_Count > BAT_NOR_CHARGE_MAX_TIME) {
        LogPrintf("Battery 1 chargeing over by time ...\r\n");
        TIM2->CCR2 = 0;
        para[156] = 0;
        return 1;
    }
    if (check != 0) CheckSenses(&TIM2->CCR2, &TIM2->CCR2, 20, duty, &loopWatch2);
    if (SenseFault(&loopWatch2, &TIM2->CCR2, " Battery 1 current abnormal ,stop charge ...\r\n",
                   " Battery 1 voltage abnormal ,stop charge ...\r\n") != 0) {
        para[156] = 0;
        return 1;
    }
    return 0;
}

// ---- Charge state machines --------------------------------------------------
// States in status[7]/status[27]: 0 refused, 1 empty, 2 inserted, 3 charging,
// 4 full; any other value leaves the machine inert. No insertion test runs while
// charging, so a cell pulled out then is only seen gone in the full state
// (KEPT-QUIRK(no-probe-while-charging): the empty bay's terminals follow the
// charge output past the end voltage, which ends the charge within seconds). A
// charge ended by the regulation watch goes to the refused state: the cell waits
// there, logged as refused, until it is taken out.
//
// Every waiting state (refused, full, and the discharged state of the discharge
// machines) runs its insertion test on every eleventh call, as the empty state
// does, on the same pacing counter. Run on every call, the probe put 10 ms of its
// 400 duty in each 45 ms pass into a cell left in the bay, for as long as it
// stayed: some 40 mA on average into a full cell and over 100 mA, in pulses of
// 1 A, into a deeply discharged one. Paced, a cell takes an eleventh of that
// (docs/faults.md has the figures), and its removal is seen within half a second.

// KEPT-QUIRK(led-keeps-last-mode): states 0, 1 and 2 leave the LED as it was, so
// a full cell taken out leaves its bay red until the next charge starts.
void Bat0_State_Machine(void) {
    static INT8U flag;        // waiting message of state 0 or 4 logged
    static INT16U timecount;  // paces the insertion test of states 0, 1 and 4

    switch (status[7]) {
        case 0:
            if (flag == 0) {
                LogPrintf(" Battery 0 refuse charge,wait take off ...\r\n");
                flag = 1;
            }
            if (timecount < 10) {
                timecount++;
                break;
            }
            timecount = 0;
            if (Bat0_Insert_Test() == 0) {
                status[7] = 1;
                LogPrintf(" Battery 0 have been take off  ...\r\n");
                flag = 0;
            }
            break;
        case 1:
            if (timecount < 10) {
                timecount++;
                break;
            }
            timecount = 0;
            if (Bat0_Insert_Test() == 1) {
                status[7] = 2;
                LogPrintf(" Battery 0 have been inserted  ...\r\n");
                flag = 0;
            }
            break;
        case 2:
            if (Bat0_Recharge_Test() == 1) {
                status[7] = 3;
                Bat0_Charge_Time_Count = 0;
                StartRegulation(&pidData1, &loopWatch1);
                LogPrintf(" Battery 0 is rechargeable ...\r\n");
            } else {
                status[7] = 0;  // the refused message follows on the next call
            }
            break;
        case 3:
            if (Bat0_NormalCharge() == 1) status[7] = loopWatch1.lost != 0 ? 0 : 4;
            Led0ChargeStat = RedFlash10HZ;
            break;
        case 4:
            Led0ChargeStat = RedOn;
            if (flag == 0) {
                LogPrintf(" Battery 0 charge full ,wait take off ...\r\n");
                flag = 1;
            }
            if (timecount < 10) {
                timecount++;
                break;
            }
            timecount = 0;
            if (Bat0_Insert_Test() == 0) {
                status[7] = 1;
                LogPrintf(" Battery 0 have been take off  ...\r\n");
                flag = 0;
            }
            break;
        default: break;
    }
}

void Bat1_State_Machine(void) {
    static INT8U flag;
    static INT16U timecount;

    switch (status[27]) {
        case 0:
            if (flag == 0) {
                LogPrintf(" Battery 1 refuse charge,wait take off ...\r\n");
                flag = 1;
            }
            if (timecount < 10) {
                timecount++;
                break;
            }
            timecount = 0;
            if (Bat1_Insert_Test() == 0) {
                status[27] = 1;
                LogPrintf(" Battery 1 have been take off  ...\r\n");
                flag = 0;
            }
            break;
        case 1:
            if (timecount < 10) {
                timecount++;
                break;
            }
            timecount = 0;
            if (Bat1_Insert_Test() == 1) {
                status[27] = 2;
                LogPrintf(" Battery 1 have been inserted  ...\r\n");
                flag = 0;
            }
            break;
        case 2:
            if (Bat1_Recharge_Test() == 1) {
                status[27] = 3;
                Bat1_Charge_Time_Count = 0;
                StartRegulation(&pidData2, &loopWatch2);
                // Every accepted cell starts the fast charge from its precharge. Left
                // at 3 from the cell before, the phase would send a new cell straight
                // to the full state without charging it.
                status[8] = 0;
                LogPrintf(" Battery 1 is rechargeable ...\r\n");
            } else {
                status[27] = 0;
            }
            break;
        // KEPT-QUIRK(unknown-charge-method): a method other than 0 or 1 leaves the
        // state flashing and the output untouched; the build accepts only those two.
        case 3:
            Led1ChargeStat = RedFlash10HZ;
            if (para[157] == 0) {
                if (Bat1_NormalCharge() == 1) status[27] = loopWatch2.lost != 0 ? 0 : 4;
            } else if (para[157] == 1) {
                if (Bat1_FastCharge() == 1) status[27] = loopWatch2.lost != 0 ? 0 : 4;
            }
            break;
        case 4:
            Led1ChargeStat = RedOn;
            if (flag == 0) {
                LogPrintf(" Battery 1 charge full ,wait take off ...\r\n");
                flag = 1;
            }
            if (timecount < 10) {
                timecount++;
                break;
            }
            timecount = 0;
            if (Bat1_Insert_Test() == 0) {
                status[27] = 1;
                LogPrintf(" Battery 1 have been take off  ...\r\n");
                flag = 0;
            }
            break;
        default: break;
    }
}

// ---- Bay 1's fast charge ----------------------------------------------------
// Phases in status[8], kept in bay 0's block: 0 precharge, 1 fast charge before
// the 10-minute mark, 2 after it, 3 finished. The call that reaches the end
// voltage or the time limit returns 0 and the next one 1. A lost current ends the
// charge on the call that finds it, returning 1.
// KEPT-QUIRK(fast-charge-mark-wins): in phase 1 the mark is tested after the end
// voltage and wins when both fall on the same call; the next call, in phase 2,
// ends the charge again, the output already at 0.
// KEPT-QUIRK(fast-charge-silent-end): phase 2 ends by voltage without a log line;
// the full state's line follows.

INT8U Bat1_FastCharge(void) {
    static INT32U timecount;     // SoftTimer when the precharge ended
    static INT32U precharge_ms;  // the elapsed-charge counter then
    INT16S setpoint;
    INT16U ceiling;

    switch (status[8]) {
        case 0:
            setpoint = (INT16S)para[44];
            ceiling = PRECHARGE_CEILING;
            break;
        case 1:
        case 2:
            setpoint = (INT16S)para[46];
            ceiling = FAST_CHARGE_CEILING;
            break;
        case 3: return 1;
        default: return 0;
    }
    GetChargeMeasure();
    const INT16U duty = Regulate(setpoint, (INT16S)status[21], ceiling, &pidData2, &loopWatch2);
    const INT8U check = SenseCheckDue(&loopWatch2);
    if (check == 0) TIM2->CCR2 = duty;
    if (status[8] == 0) {
        if (status[20] > para[45]) {
            status[8] = 1;
            timecount = SoftTimer;
            precharge_ms = Bat1_Charge_Time_Count;
            LogPrintf("Battery 1 precharge over ...\r\n");
        }
    } else if (status[8] == 1) {
        if (status[20] > para[47]) {
            status[8] = 3;
            LogPrintf("Battery 1 charge over by voltage ...\r\n");
            TIM2->CCR2 = 0;
            para[156] = 0;
        }
        if ((INT32U)(SoftTimer - timecount) > FAST_CHARGE_MARK) {
            status[8] = 2;
            LogPrintf("Battery 1 not monitor charge over ...\r\n");
        }
    } else if (status[20] > para[47]) {
        status[8] = 3;
        TIM2->CCR2 = 0;
        para[156] = 0;
    }
    if (status[8] == 3) return 0;
    // The charge put in, as the time it takes at the fast-charge current: the
    // precharge's current is a quarter of it.
    const INT32U charged = status[8] == 0
                               ? Bat1_Charge_Time_Count / 4
                               : Bat1_Charge_Time_Count - precharge_ms + precharge_ms / 4;
    if (charged > FAST_CHARGE_MAX_TIME) {
        LogPrintf("Battery 1 chargeing over by time ...\r\n");
        status[8] = 3;
        TIM2->CCR2 = 0;
        para[156] = 0;
        return 0;
    }
    if (check != 0) CheckSenses(&TIM2->CCR2, &TIM2->CCR2, 20, duty, &loopWatch2);
    if (SenseFault(&loopWatch2, &TIM2->CCR2, " Battery 1 current abnormal ,stop charge ...\r\n",
                   " Battery 1 voltage abnormal ,stop charge ...\r\n") != 0) {
        status[8] = 3;
        para[156] = 0;
        return 1;
    }
    return 0;
}

// ---- Discharge --------------------------------------------------------------

// KEPT-QUIRK(discharge-181mA): the controller works on the complement of the
// (negative) discharge current, -current - 1, so the loop settles at 181 mA out of
// the cell, not 180; the screen shows the 181.
// KEPT-QUIRK(discharge-no-time-limit): a discharge has no time limit: a sound
// cell ends it by voltage at the regulated current, and the watch ends it on a
// lost current or a voltage reading that does not answer the load.
INT8U Bat0_DisCharge(void) {
    GetChargeMeasure();
    const INT16S drawn = (INT16S)(INT16U)(65535 - status[1]);
    const INT16U duty =
        Regulate(DISCHARGE_CURRENT, drawn, DISCHARGE_CEILING, &pidData1, &loopWatch1);
    const INT8U check = SenseCheckDue(&loopWatch1);
    if (check == 0) TIM3->CCR1 = duty;
    if (status[0] < para[7]) {
        LogPrintf(" Battery 0 discharge over by vol ...\r\n");
        TIM3->CCR1 = 0;
        return 1;
    }
    if (check != 0) CheckSenses(&TIM2->CCR1, &TIM3->CCR1, 0, duty, &loopWatch1);
    return SenseFault(&loopWatch1, &TIM3->CCR1,
                      " Battery 0 current abnormal ,stop discharge ...\r\n",
                      " Battery 0 voltage abnormal ,stop discharge ...\r\n");
}

INT8U Bat1_DisCharge(void) {
    GetChargeMeasure();
    const INT16S drawn = (INT16S)(INT16U)(65535 - status[21]);
    const INT16U duty =
        Regulate(DISCHARGE_CURRENT, drawn, DISCHARGE_CEILING, &pidData2, &loopWatch2);
    const INT8U check = SenseCheckDue(&loopWatch2);
    if (check == 0) TIM3->CCR2 = duty;
    if (status[20] < para[7]) {
        LogPrintf(" Battery 1 discharge over by vol ...\r\n");
        TIM3->CCR2 = 0;
        return 1;
    }
    if (check != 0) CheckSenses(&TIM2->CCR2, &TIM3->CCR2, 20, duty, &loopWatch2);
    return SenseFault(&loopWatch2, &TIM3->CCR2,
                      " Battery 1 current abnormal ,stop discharge ...\r\n",
                      " Battery 1 voltage abnormal ,stop discharge ...\r\n");
}

// States in status[9]/status[29]: 0 idle, 1 empty, 2 discharging, 3 discharged.
// A found cell is discharged at once: no resistance test, no enable. A discharge
// ended for a lost current waits in the discharged state, as any ended discharge,
// for the cell to be taken out.

void Bat0_Discharge_Machine(void) {
    static INT8U flag;        // waiting message of state 3 logged
    static INT16U timecount;  // paces the insertion test of states 1 and 3

    switch (status[9]) {
        case 1:
            if (timecount < 10) {
                timecount++;
                break;
            }
            timecount = 0;
            if (Bat0_Insert_Test() == 1) {
                status[9] = 2;
                StartRegulation(&pidData1, &loopWatch1);
                LogPrintf(" Battery 0 have been inserted  ...\r\n");
                LogPrintf(" Battery 0 start to discharge  ...\r\n");
                flag = 0;
            }
            break;
        case 2:
            if (Bat0_DisCharge() == 1) status[9] = 3;
            Led0ChargeStat = GreenFlash10HZ;
            break;
        case 3:
            Led0ChargeStat = GreenOn;
            if (flag == 0) {
                LogPrintf(" Battery 0 discharge over ,wait take off ...\r\n");
                flag = 1;
            }
            if (timecount < 10) {
                timecount++;
                break;
            }
            timecount = 0;
            if (Bat0_Insert_Test() == 0) {
                status[9] = 1;
                LogPrintf(" Battery 0 have been take off  ...\r\n");
                flag = 0;
            }
            break;
        default: break;
    }
}

// Each machine clears its flag when a cell is inserted, so the discharge-over
// message comes for every discharge, also after the screen was left in state 3.
void Bat1_Discharge_Machine(void) {
    static INT8U flag;
    static INT16U timecount;

    switch (status[29]) {
        case 1:
            if (timecount < 10) {
                timecount++;
                break;
            }
            timecount = 0;
            if (Bat1_Insert_Test() == 1) {
                status[29] = 2;
                StartRegulation(&pidData2, &loopWatch2);
                LogPrintf(" Battery 1 have been inserted  ...\r\n");
                LogPrintf(" Battery 1 start to discharge  ...\r\n");
                flag = 0;
            }
            break;
        case 2:
            if (Bat1_DisCharge() == 1) status[29] = 3;
            Led1ChargeStat = GreenFlash10HZ;
            break;
        case 3:
            Led1ChargeStat = GreenOn;
            if (flag == 0) {
                LogPrintf(" Battery 1 discharge over ,wait take off ...\r\n");
                flag = 1;
            }
            if (timecount < 10) {
                timecount++;
                break;
            }
            timecount = 0;
            if (Bat1_Insert_Test() == 0) {
                status[29] = 1;
                LogPrintf(" Battery 1 have been take off  ...\r\n");
                flag = 0;
            }
            break;
        default: break;
    }
}

// ---- Leaving a charge function ----------------------------------------------

// Stops what the screen that is being left was driving and puts its machines back
// to waiting. PID records, presence flags, resistance results, the fast-charge
// phase, the elapsed-charge counters and the machines' own flag and timecount are
// left as they are.
void ChargeFuncExit(void) {
    Led0ChargeStat = AllOff;
    Led1ChargeStat = AllOff;
    if (func1_ptr == 0) {  // standard charge
        TIM2->CCR1 = 0;
        para[38] = 0;
        status[7] = 1;
        TIM2->CCR2 = 0;
        para[156] = 0;
        status[27] = 1;
        LogPrintf(" Exit from normal charge  ...\r\n");
    } else if (func1_ptr == 3) {  // discharge
        TIM3->CCR1 = 0;
        status[9] = 1;
        TIM3->CCR2 = 0;
        status[29] = 1;
        LogPrintf(" Exit from discharge  ...\r\n");
    }
    // Fast charge, internal resistance and repair leave no output running.
}
