// recall_daemon: the memory daemon, serving the request protocol on its local endpoint.
#include "server/daemon_server.hpp"

int main(int argc, char** argv) { return talvoreen::daemon::daemon_main(argc, argv); }
