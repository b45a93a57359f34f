// sorvel-agent: the security agent for web-hosting servers. All the work is wired in src/agent.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("sorvel-agent 4.3.82");
  return 0;
}
