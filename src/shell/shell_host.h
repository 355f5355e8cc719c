// What the test shell needs from the program it runs in. The shell sits
// below the application layer, so it is given this interface instead of the
// application object itself; app's Front implements it.
#pragma once

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Whether the MQ producer exists yet. The MQ tests only append to the send
  // queue; without a producer they refuse, so nothing piles up unseen.
  // Called from the shell's threads.
  virtual bool producer_ready() const = 0;
};
