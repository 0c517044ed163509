/* The reference of the start-up benchmark: the least a program can do to
 * send a first MIDI byte: open the device (here a FIFO) and write one byte.
 * Then it waits to be killed, as the player does. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int fd = open(argv[1], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  const unsigned char byte = 0xF0;
  if (write(fd, &byte, 1) != 1) return 1;
  pause();
  return 0;
}
