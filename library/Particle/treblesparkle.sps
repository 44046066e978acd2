// Treble sparkle: pinpoints scattered over the picture that glitter with the treble.
(declare init (set $useMusic 1) (set $numParticles 120) (set $relativeTime 1))
(declare particle
  (set $x (- (* 2 (wrap (* $particle 0.754877))) 1))
  (set $y (- (* 2 (wrap (* $particle 0.569840))) 1))
  (set $twinkle (wrap (+ (* $time 1.3) (* $particle 0.41))))
  (set $size 0.012)
  (set $fade (- 1 (* (+ 0.4 (* 0.6 (clamp (* 0.6 $treble) 0 1))) (- 1 $twinkle)))))
