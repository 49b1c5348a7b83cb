# A parallel make build of a small generated C program, then its run and a clean.
set -e
mkdir src
for i in $(seq 1 24); do
  printf '#include "common.h"\nint part%d(int x) { return x * %d + COMMON; }\n' "$i" "$i" > "src/part$i.c"
  echo "int part$i(int);" >> src/parts.h
done
echo '#define COMMON 7' > src/common.h
{
  echo '#include <stdio.h>'
  echo '#include "parts.h"'
  echo 'int main(void) { long s = 0;'
  for i in $(seq 1 24); do echo "  s += part$i($i);"; done
  printf '  printf("%%ld\\n", s); return 0; }\n'
} > src/main.c
cat > Makefile <<'MK'
SRC := $(wildcard src/*.c)
OBJ := $(patsubst src/%.c,build/%.o,$(SRC))
prog: $(OBJ)
	cc -o $@ $^
build/%.o: src/%.c src/common.h | build
	cc -O2 -c -o $@ $<
build:
	mkdir -p build
clean:
	rm -rf build prog
MK
make -j8 -s
./prog
make -s clean
make -j8 -s && ./prog
