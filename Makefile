# `make VERB` is `scripts/qor VERB`, which does the work (interpreter, venv,
# build, runs). PYTHON=/path/to/python3.12 picks the interpreter; ARGS=... goes
# to the command (pytest's options for `test`). `make wheel` builds the release
# wheel into dist/; `make chart ARGS=OUT.png` draws the benchmark chart from
# the recorded runs. `make ci` runs .ci/run.

VERBS := demo test bench chart install wheel format-check format clean

.PHONY: all ci $(VERBS)

all: test

$(VERBS):
	PYTHON="$(PYTHON)" bash scripts/qor $@ $(ARGS)

ci:
	bash .ci/run
