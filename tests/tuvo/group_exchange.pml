/* The group exchange of the NHWC batch-norm kernels, as a Promela model for
 * spin (tests/tuvo/test_group_exchange.py runs it).
 *
 * RANKS GPUs, each a column of BLOCKS blocks, make CALLS calls in a row with
 * no kernel boundary between them.  In stage s of a channel block, block 0 of
 * GPU r writes its value into the slot of GPU r ^ 2^s for the call's parity;
 * every block of GPU r waits for the word of its own slot whose tag is the
 * call's (generation + 1), reads it, and after all blocks of the column have
 * read (the exchange barrier) block 0 clears its slots.  Generations run
 * modulo GENS (256 in the kernels).  Channel block 1 is used only in calls 0
 * and 4, which share a generation and a parity: a call with fewer channel
 * blocks leaves slots untouched, as a layer of another shape would.
 *
 * Checked: a block only ever reads the partner's value of the same call
 * (never an earlier call's, never the zero-filled buffer), a write never
 * overwrites a value that not all blocks of its owner have read, and no
 * block waits for ever.  NO_PARITY, NO_CLEAR and TAG_IS_GENERATION break
 * the protocol on purpose; spin must find each of them.
 */
#ifndef RANKS
#define RANKS 2
#endif
#ifndef STAGES
#define STAGES 1
#endif
#ifndef BLOCKS
#define BLOCKS 2
#endif
#define CALLS 6
#define GENS 4
#define CBS 2

#ifdef NO_PARITY
#define PARITY(g) 0
#else
#define PARITY(g) ((g) % 2)
#endif
#ifdef TAG_IS_GENERATION
#define TAG(g) (g)
#else
#define TAG(g) ((g) + 1)
#endif

#define SLOT(r, s, par, cb) (((((r) * STAGES) + (s)) * 2 + (par)) * CBS + (cb))
#define NSLOTS (RANKS * STAGES * 2 * CBS)

byte tag[NSLOTS];
byte val[NSLOTS];
byte pending[NSLOTS];
byte arrived[RANKS * CBS];

proctype Block(byte r; byte b) {
  byte c = 0;
  byte cb;
  byte s;
  byte g;
  byte k;
  byte partner;
  byte uses[CBS];
  do
  :: c < CALLS ->
     g = (c + 1) % GENS;
     cb = 0;
     do
     :: cb < CBS ->
        if
        :: (cb == 0 || c % 4 == 0) ->
           s = 0;
           do
           :: s < STAGES ->
              partner = r ^ (1 << s);
              if
              :: b == 0 ->
                 atomic {
                   k = SLOT(partner, s, PARITY(g), cb);
                   assert(pending[k] == 0);
                   tag[k] = TAG(g);
                   val[k] = c * 8 + r;
                   pending[k] = BLOCKS
                 }
              :: else -> skip
              fi;
              k = SLOT(r, s, PARITY(g), cb);
              atomic {
                tag[k] == TAG(g) ->
                assert(val[k] == c * 8 + partner);
                assert(pending[k] > 0);
                pending[k]--
              }
              s++
           :: else -> break
           od;
           uses[cb]++;
           arrived[r * CBS + cb]++;
           arrived[r * CBS + cb] >= BLOCKS * uses[cb];
#ifndef NO_CLEAR
           if
           :: b == 0 ->
              s = 0;
              do
              :: s < STAGES ->
                 k = SLOT(r, s, PARITY(g), cb);
                 atomic { tag[k] = 0; val[k] = 0 }
                 s++
              :: else -> break
              od
           :: else -> skip
           fi
#endif
        :: else -> skip
        fi;
        cb++
     :: else -> break
     od;
     c++
  :: else -> break
  od
}

init {
  byte r = 0;
  byte b;
  atomic {
    do
    :: r < RANKS ->
       b = 0;
       do
       :: b < BLOCKS -> run Block(r, b); b++
       :: else -> break
       od;
       r++
    :: else -> break
    od
  }
}
