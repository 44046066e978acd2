// Sparks: short lines shoot out of the centre, longer with the bass and
// brighter on every onset.
(declare init (set $useMusic 1) (set $numParticles 64) (set $useAspect 1) (set $relativeTime 1))
(declare particle
  (set $a (+ (* $particle 2.4) (* $time 0.3)))
  (set $r0 (wrap (+ (* $time 0.7) (* $particle 0.37))))
  (set $r1 (+ $r0 0.05 (* 0.12 (clamp $bass 0 2))))
  (cart $x $y $r0 $a)
  (cart $xend $yend $r1 $a)
  (set $style 2)
  (set $fade (* $r0 (- 1 (* 0.5 $onset)))))
