#pragma once
// Receivers of a child's input and output: one kind supplies the text for standard input, another takes the
// output line by line.
#include <sstream>
#include <string>

class ChildProcess;
class ChildProcessRunner;

class ChildProcessIOReceiver {
public:
    virtual ~ChildProcessIOReceiver() = default;
    // Called once after a successful start, before any input is written or output read. A receiver that keeps
    // the runner may raise its quit flag later.
    virtual void attach(ChildProcess& child, ChildProcessRunner& runner) = 0;
    // One complete line with its line feed; at the end whatever is left without one.
    virtual void write(const std::string& text) = 0;
    // Output receiver: what it collected. Input writer: the whole text for the child's standard input.
    virtual std::string getText() = 0;

    // Hands every complete line of `pending` to write; with `final`, the rest too. A receiver that does not need
    // whole lines may take everything at once, so that output without line feeds is never held back unbounded.
    virtual void deliverLines(std::string& pending, bool final);
};

// Collects the output unchanged.
class DefaultChildProcessIOReceiver : public ChildProcessIOReceiver {
public:
    void attach(ChildProcess&, ChildProcessRunner&) override {}
    void write(const std::string& text) override { output_ << text; }
    std::string getText() override { return output_.str(); }

private:
    std::ostringstream output_;
};
