// Confetti: a handful of dots thrown to new places on every onset, fading until the next.
(declare init (set $useMusic 1) (set $numParticles 60) (set $shuffle 0))
(declare newFrame (if (== $onset 1) (+= $shuffle 1)))
(declare particle
  (set $seed (+ (* $particle 12.9898) (* $shuffle 78.233)))
  (set $x (- (* 2 (wrap (* 43758.5453 (sin $seed)))) 1))
  (set $y (- (* 2 (wrap (* 24634.6345 (sin (+ $seed 1.7))))) 1))
  (set $size (+ 0.012 (* 0.014 (wrap (* $seed 0.37)))))
  (set $fade (- 1 $onset)))
