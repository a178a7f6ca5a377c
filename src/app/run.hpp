#pragma once

namespace qrv::app {

// The process's one start-up routine: environment file, migration, shell, context, event loop.
void run();

}  // namespace qrv::app
