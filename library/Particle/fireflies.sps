// Fireflies: little lights circling the centre, quicker and brighter the louder the music.
(declare init (set $useMusic 1) (set $numParticles 30) (set $useAspect 1) (set $relativeTime 1) (set $spin 0))
(declare newFrame (+= $spin (* 0.02 (+ 0.3 (clamp $loudness 0 3)))))
(declare particle
  (set $r (+ 0.2 (* 0.6 (wrap (* $particle 0.618)))))
  (cart $x $y $r (+ $spin (* $particle 1.7) (* 0.3 (sin (+ $time $particle)))))
  (set $size 0.016)
  (set $fade (- 0.7 (* 0.5 (clamp (* 0.5 $loudness) 0 1)))))
