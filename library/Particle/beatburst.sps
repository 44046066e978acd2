// Beat burst: a ring of discs flung out from the centre on every beat, fading as it spreads.
(declare init (set $useMusic 1) (set $numParticles 40) (set $useAspect 1))
(declare particle
  (cart $x $y (* 0.9 $beatPhase) (+ (* $particle (/ (* 2 $pi) 40)) (* 0.3 $beatPhase)))
  (set $size (+ 0.012 (* 0.02 $beat)))
  (set $fade $beatPhase))
