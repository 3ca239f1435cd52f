// kvrtool: configures a radio data-modem module on a serial port.
#include "app/AppShell.h"
#include "app/Startup.h"

int main(int argc, char** argv) {
  kvr::TKvrApplication app(argc, argv);
  return kvr::RunKvrTool(app);
}
