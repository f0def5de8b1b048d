#include "hostagents/zurozira/cluster/cluster_monitor_state.h"

#include <cstring>

namespace {

constexpr const char* kServiceName = "Service Name: ";
constexpr const char* kFailoverState = "Failover State: ";
constexpr const char* kActiveNode = "Active Node: ";
constexpr const char* kPreviousActiveNodes = "Previous Active Nodes: ";
constexpr const char* kEndOfRecord = "End Of Record";

bool startsWith(const std::string& line, const char* prefix)
{
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string after(const std::string& line, const char* prefix) { return line.substr(std::strlen(prefix)); }

} // namespace

std::string formatMonitoredResources(const std::vector<MonitoredResource>& records)
{
    std::string text;
    for (const MonitoredResource& record : records) {
        text += std::string(kServiceName) + record.name + "\r\n";
        text += std::string(kFailoverState) + (record.failoverState ? "True" : "False") + "\r\n";
        text += std::string(kActiveNode) + record.activeNode + "\r\n";
        for (const std::string& node : record.previousActiveNodes)
            text += std::string(kPreviousActiveNodes) + node + "\r\n";
        text += std::string(kEndOfRecord) + "\r\n";
    }
    return text;
}

std::vector<MonitoredResource> parseMonitoredResources(const std::string& text)
{
    std::vector<MonitoredResource> records;
    MonitoredResource record;
    for (const std::string& line : textFileLines(text)) {
        if (startsWith(line, kServiceName)) {
            record.name = after(line, kServiceName);
        } else if (startsWith(line, kFailoverState)) {
            record.failoverState = startsWith(after(line, kFailoverState), "True");
        } else if (startsWith(line, kActiveNode)) {
            if (line.size() > std::strlen(kActiveNode))
                record.activeNode = after(line, kActiveNode);
        } else if (startsWith(line, kPreviousActiveNodes)) {
            record.previousActiveNodes.push_back(after(line, kPreviousActiveNodes));
        } else if (startsWith(line, kEndOfRecord)) {
            records.push_back(record);
            record = MonitoredResource();
        }
    }
    return records;
}

std::vector<std::string> textFileLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}
