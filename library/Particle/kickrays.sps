// Kick rays: spokes from the centre that reach out with the bass and turn a step each beat.
(declare init (set $useMusic 1) (set $numParticles 24) (set $useAspect 1) (set $turns 0))
(declare newFrame (if (== $beat 1) (+= $turns 1)))
(declare particle
  (set $a (+ (* $particle (/ (* 2 $pi) 24)) (* $turns 0.13)))
  (cart $x $y 0.1 $a)
  (cart $xend $yend (+ 0.15 (* 0.35 (clamp $bass 0 2))) $a)
  (set $style 2)
  (set $fade (- 0.4 (* 0.4 $beat))))
