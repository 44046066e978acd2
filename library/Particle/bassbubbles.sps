// Bass bubbles: bubbles rising from the bottom, swelling with the bass.
(declare init (set $useMusic 1) (set $numParticles 50) (set $relativeTime 1) (set $useBlendType 2))
(declare particle
  (set $rise (wrap (+ (* $time 0.15) (* $particle 0.0617))))
  (set $x (+ (- (* 2 (wrap (* $particle 0.618))) 1) (* 0.05 (sin (+ (* $time 2) $particle)))))
  (set $y (- 1 (* 2 $rise)))
  (set $size (* (+ 0.008 (* 0.012 (clamp $bass 0 2))) (+ 0.5 (wrap (* $particle 0.31)))))
  (set $fade (* 0.7 $rise)))
