// Keeps the test process alive and debuggable: out of the kernel's
// out-of-memory killing, and allowed a core file of any size.
#pragma once

void protect_process();
