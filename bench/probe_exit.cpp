// The reference of the kvrctl benchmark: a Qt console program that starts and ends, so the
// cost of starting any such process on the machine shows beside kvrctl's.
#include <QCoreApplication>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return 0;
}
