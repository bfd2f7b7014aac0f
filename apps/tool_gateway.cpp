// tool_gateway: the MCP server of the memory on standard input and output.
#include "gateway/tool_gateway.hpp"

int main() { return talvoreen::gateway::main(); }
