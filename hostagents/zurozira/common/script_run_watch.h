#pragma once
// What a script run asks of the job that runs it: heartbeats to the appliance while the script runs, and whether
// the job still wants the script at all (its session cancelled, the appliance gone).
class ScriptRunWatch {
public:
    virtual ~ScriptRunWatch() = default;
    // One heartbeat to the appliance; whether it was sent.
    virtual bool sendHeartbeat() = 0;
    // 0 while the job goes on; otherwise the code that ends the script (the job was cancelled, the appliance is
    // gone).
    virtual int stopCode() = 0;
};
